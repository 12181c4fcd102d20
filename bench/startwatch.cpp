// tovi-startwatch RUNS BARE_EXE APP_EXE [APP_EXE...]: how long each program
// takes from CreateProcess until its main window is visible, and until that
// window and its visible children have no area left to paint, measured from
// outside, in rounds that alternate the programs (BARE_EXE first) so that a
// change of machine load falls on all alike. Each run's window is closed
// (ended after 5 s) before the next starts.
//
// A program that writes its start-up marks ("STEP TICKS" lines, TICKS of
// QueryPerformanceCounter) to the file named by TOVI_STARTUP_TRACE has its
// steps reported too, as milliseconds since CreateProcess was called.
//
// Prints medians per program, then for each APP_EXE, the first last:
//   NAME/bare start ratio, median of the rounds' ratios: Q
//   NAME/bare painted ratio: P
//   NAME/bare start ratio: R
// P and R are ratios of the medians (R of the time until visible).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

double Ms(LONGLONG ticks) {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency);
}

LONGLONG Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct WindowSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK FindVisibleTopLevel(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<WindowSearch*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == s->pid && IsWindowVisible(hwnd)) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK FindUnpainted(HWND hwnd, LPARAM lp) {
  if (IsWindowVisible(hwnd) && GetUpdateRect(hwnd, nullptr, FALSE)) {
    *reinterpret_cast<bool*>(lp) = true;
    return FALSE;
  }
  return TRUE;
}

bool Painted(HWND top) {
  if (GetUpdateRect(top, nullptr, FALSE)) return false;
  bool unpainted = false;
  EnumChildWindows(top, &FindUnpainted, reinterpret_cast<LPARAM>(&unpainted));
  return !unpainted;
}

struct Run {
  double visibleMs = -1;
  double paintedMs = -1;
  std::vector<std::pair<std::string, double>> steps;
};

std::vector<std::pair<std::string, double>> ReadTrace(const std::wstring& path, LONGLONG t0) {
  std::vector<std::pair<std::string, double>> steps;
  FILE* f = _wfopen(path.c_str(), L"r");
  if (!f) return steps;
  char name[128];
  long long ticks;
  while (fscanf(f, "%127s %lld", name, &ticks) == 2) steps.emplace_back(name, Ms(ticks - t0));
  fclose(f);
  return steps;
}

Run RunOnce(const std::wstring& exe, const std::wstring& trace) {
  Run run;
  DeleteFileW(trace.c_str());
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  LONGLONG t0 = Now();
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    fwprintf(stderr, L"startwatch: cannot start %ls (error %lu)\n", exe.c_str(), GetLastError());
    return run;
  }
  WindowSearch search{pi.dwProcessId, nullptr};
  LONGLONG deadline = t0 + static_cast<LONGLONG>(20 * 1000 / Ms(1));
  while (Now() < deadline && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
    if (!search.found) {
      EnumWindows(&FindVisibleTopLevel, reinterpret_cast<LPARAM>(&search));
      if (search.found) run.visibleMs = Ms(Now() - t0);
    }
    if (search.found && Painted(search.found)) {
      run.paintedMs = Ms(Now() - t0);
      break;
    }
    Sleep(1);
  }
  if (search.found) PostMessageW(search.found, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(pi.hProcess, 5000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  run.steps = ReadTrace(trace, t0);
  DeleteFileW(trace.c_str());
  return run;
}

std::wstring BaseName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

struct Program {
  std::wstring exe;
  std::wstring name;
  std::vector<Run> runs;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4 || _wtoi(argv[1]) < 1) {
    fwprintf(stderr, L"usage: tovi-startwatch RUNS BARE_EXE APP_EXE [APP_EXE...]\n");
    return 2;
  }
  const int runs = _wtoi(argv[1]);
  std::vector<Program> programs;
  for (int i = 2; i < argc; ++i) programs.push_back({argv[i], BaseName(argv[i]), {}});
  programs[0].name = L"bare";

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring trace = std::wstring(temp) + L"tovi-startwatch-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  SetEnvironmentVariableW(L"TOVI_STARTUP_TRACE", trace.c_str());

  // One run of each first, not counted: the system's files come into the
  // cache and the wineserver settles.
  for (auto& p : programs) RunOnce(p.exe, trace);
  for (int r = 0; r < runs; ++r) {
    for (auto& p : programs) {
      Run run = RunOnce(p.exe, trace);
      if (run.visibleMs < 0 || run.paintedMs < 0) {
        fwprintf(stderr, L"startwatch: %ls showed no painted window\n", p.exe.c_str());
        return 1;
      }
      p.runs.push_back(run);
    }
  }

  wprintf(L"| program | visible ms (median of %d) | painted ms | min visible | max visible |\n|---|---|---|---|---|\n",
          runs);
  std::map<std::wstring, std::pair<double, double>> medians;
  for (const auto& p : programs) {
    std::vector<double> visible, painted;
    for (const auto& r : p.runs) visible.push_back(r.visibleMs), painted.push_back(r.paintedMs);
    medians[p.name] = {Median(visible), Median(painted)};
    wprintf(L"| %ls | %.0f | %.0f | %.0f | %.0f |\n", p.name.c_str(), Median(visible), Median(painted),
            *std::min_element(visible.begin(), visible.end()), *std::max_element(visible.begin(), visible.end()));
  }
  for (const auto& p : programs) {
    if (p.runs.front().steps.empty()) continue;
    wprintf(L"\nsteps of %ls (ms since CreateProcess, median; a step's cost is the difference to the one above)\n",
            p.name.c_str());
    const auto& order = p.runs.front().steps;
    for (size_t i = 0; i < order.size(); ++i) {
      std::vector<double> at;
      // By name: a worker's mark falls at another place in the order from
      // run to run.
      for (const auto& r : p.runs) {
        for (const auto& step : r.steps) {
          if (step.first == order[i].first) {
            at.push_back(step.second);
            break;
          }
        }
      }
      wprintf(L"  %-28hs %7.1f\n", order[i].first.c_str(), Median(at));
    }
  }
  wprintf(L"\n");
  const auto bare = medians[L"bare"];
  for (size_t i = programs.size(); i-- > 1;) {
    // Also each round's own ratio: a change of load within the run falls on
    // both programs of a round alike.
    std::vector<double> roundRatios;
    for (int r = 0; r < runs; ++r) roundRatios.push_back(programs[i].runs[r].visibleMs / programs[0].runs[r].visibleMs);
    wprintf(L"%ls/bare start ratio, median of the rounds' ratios: %.2f\n", programs[i].name.c_str(),
            Median(roundRatios));
    const auto m = medians[programs[i].name];
    wprintf(L"%ls/bare painted ratio: %.2f\n", programs[i].name.c_str(), m.second / bare.second);
    wprintf(L"%ls/bare start ratio: %.2f\n", programs[i].name.c_str(), m.first / bare.first);
  }
  return 0;
}
