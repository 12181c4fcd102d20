// Writes raw bytes into the update service's pipe, as any program of a
// standard user could, and prints what the service answers.
//   tovi-pipe-probe TEXT   TEXT with \n, \r, \0 and \xHH escapes
//   tovi-pipe-probe --squat  makes the pipe first, as a user could while
//                            the service is stopped, and holds it (prints
//                            "squatting") until killed
// Starts the service first when it is not running. Exit 0 once an answer
// came (printed), 1 when none did.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/win/scoped.h"
#include "service/request.h"
#include "service/win/pipe_io.h"

namespace {

std::string Unescape(const std::wstring& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != L'\\' || i + 1 == in.size()) {
      out.push_back(static_cast<char>(in[i]));
      continue;
    }
    wchar_t c = in[++i];
    if (c == L'n') out.push_back('\n');
    else if (c == L'r') out.push_back('\r');
    else if (c == L'0') out.push_back('\0');
    else if (c == L'x' && i + 2 < in.size() + 0) {
      out.push_back(static_cast<char>(std::stoi(std::wstring(in, i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Every caller is taken and let go again; the name stays this process's.
int Squat() {
  HANDLE pipe = CreateNamedPipeW(tovi::service::kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("no pipe: %lu\n", GetLastError());
    return 1;
  }
  std::printf("squatting\n");
  std::fflush(stdout);
  for (;;) {
    ConnectNamedPipe(pipe, nullptr);
    Sleep(200);
    DisconnectNamedPipe(pipe);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  if (std::wstring(argv[1]) == L"--squat") return Squat();
  const std::string text = Unescape(argv[1]);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = scm ? OpenServiceW(scm, tovi::service::kServiceName, SERVICE_START) : nullptr;
  if (service) StartServiceW(service, 0, nullptr);
  tovi::win::ScopedHandle pipe;
  for (int i = 0; i < 1200 && !pipe; ++i) {
    pipe.Reset(CreateFileW(tovi::service::kPipeName, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe) Sleep(100);
  }
  if (!pipe) {
    std::printf("no pipe: %lu\n", GetLastError());
    return 1;
  }
  if (!text.empty()) tovi::service::WriteWithin(pipe.Get(), text, 10000);
  bool any = false;
  std::string line;
  while (tovi::service::ReadLineWithin(pipe.Get(), line, 4096, 60000)) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    any = true;
  }
  std::fflush(stdout);
  return any ? 0 : 1;
}
