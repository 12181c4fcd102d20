// Linked into the start-up benchmark's traced build of the installer only:
// records the program's start-up marks with their QueryPerformanceCounter
// ticks and, when the program ends, writes them as "STEP TICKS" lines to the
// file named by TOVI_STARTUP_TRACE (nothing without it). A mark seen again
// keeps its first time and adds its last one.
// With TOVI_STARTUP_EXIT naming a mark, the program ends as soon as it makes
// that mark, so that its CPU time up to there can be taken from outside.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/startup_trace.h"

namespace {

struct Mark {
  std::string step;
  LONGLONG first;
  LONGLONG last;
};

class Recorder {
 public:
  Recorder() {
    marks_.reserve(64);
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"TOVI_STARTUP_TRACE", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    path_ = path;
    char exitAt[64];
    DWORD m = GetEnvironmentVariableA("TOVI_STARTUP_EXIT", exitAt, sizeof exitAt);
    if (m > 0 && m < sizeof exitAt) exitAt_ = exitAt;
    tovi::startupRecorder = &Recorder::Record;
    Record("static_init");
  }
  ~Recorder() {
    tovi::startupRecorder = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    Write();
  }

 private:
  void Write() {
    if (path_.empty()) return;
    FILE* f = _wfopen(path_.c_str(), L"w");
    if (!f) return;
    for (const Mark& m : marks_) fprintf(f, "%s %lld\n", m.step.c_str(), m.first);
    for (const Mark& m : marks_) {
      if (m.last != m.first) fprintf(f, "%s(last) %lld\n", m.step.c_str(), m.last);
    }
    fclose(f);
  }

  static void Record(const char* step) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    // Marks may come from the identity worker as well as the UI thread.
    std::lock_guard<std::mutex> lock(instance_->mutex_);
    for (Mark& m : instance_->marks_) {
      if (m.step == step) {
        m.last = t.QuadPart;
        return;
      }
    }
    instance_->marks_.push_back({step, t.QuadPart, t.QuadPart});
    if (instance_->exitAt_ == step) {
      instance_->Write();
      // Not ExitProcess: the C runtime's exit handlers would run this
      // recorder's destructor on a thread that holds its lock.
      TerminateProcess(GetCurrentProcess(), 0);
    }
  }

  std::wstring path_;
  std::string exitAt_;
  std::mutex mutex_;
  std::vector<Mark> marks_;

 public:
  static Recorder* instance_;
};

Recorder recorder;
Recorder* Recorder::instance_ = &recorder;

}  // namespace
