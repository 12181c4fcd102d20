#include "service/win/pipe_io.h"

#include "base/win/scoped.h"

namespace tovi::service {

namespace {

// One overlapped transfer, waited for until `deadline` (tick count);
// cancelled when it does not finish.
bool Transfer(HANDLE pipe, bool write, char* data, DWORD size, ULONGLONG deadline, DWORD& done) {
  win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  OVERLAPPED o{};
  o.hEvent = event.Get();
  done = 0;
  BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &o) : ReadFile(pipe, data, size, nullptr, &o);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  ULONGLONG now = GetTickCount64();
  DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  if (WaitForSingleObject(o.hEvent, wait) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &o);
    GetOverlappedResult(pipe, &o, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &o, &done, FALSE) != FALSE;
}

}  // namespace

bool WriteWithin(HANDLE pipe, const std::string& bytes, DWORD ms) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD done = 0;
    if (!Transfer(pipe, true, const_cast<char*>(bytes.data() + at), static_cast<DWORD>(bytes.size() - at), deadline,
                  done) ||
        done == 0)
      return false;
    at += done;
  }
  return true;
}

bool ReadLineWithin(HANDLE pipe, std::string& line, std::size_t max, DWORD ms) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  line.clear();
  // A byte at a time: nothing past the line feed is taken from the pipe.
  while (line.size() < max) {
    char c = 0;
    DWORD done = 0;
    if (!Transfer(pipe, false, &c, 1, deadline, done) || done != 1) return false;
    line.push_back(c);
    if (c == '\n') return true;
  }
  return false;
}

}  // namespace tovi::service
