// tovi-barefetch URL OUTFILE: the bare WinINet download the update agent is
// measured against. WinINet is loaded from System32 at run time and opened
// the way the agent opens it (HTTPS, no UI, no cache writes, no redirects);
// the body is read in 64 KiB blocks, each hashed with CNG's SHA-256 as it
// comes (the work any verifying downloader does) and written straight to
// OUTFILE, on one thread. Prints one line:
//   status S bytes N of L seconds T MB/s R
// and exits 0 only for a 200 whose byte count matches Content-Length.
#include <windows.h>
#include <bcrypt.h>
#include <wininet.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "base/win/dll.h"

namespace {

using InternetOpenW_t = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using InternetOpenUrlW_t = HINTERNET(WINAPI*)(HINTERNET, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD_PTR);
using InternetReadFile_t = BOOL(WINAPI*)(HINTERNET, LPVOID, DWORD, LPDWORD);
using InternetCloseHandle_t = BOOL(WINAPI*)(HINTERNET);
using HttpQueryInfoW_t = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, LPDWORD, LPDWORD);
using BCryptOpenAlgorithmProvider_t = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using BCryptCreateHash_t = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
using BCryptHashData_t = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using BCryptFinishHash_t = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fwprintf(stderr, L"usage: tovi-barefetch URL OUTFILE\n");
    return 2;
  }
  tovi::win::HardenDllSearch();
  tovi::win::ScopedModule wininet = tovi::win::LoadSystemLibrary(L"wininet.dll");
  if (!wininet) {
    fwprintf(stderr, L"tovi-barefetch: cannot load wininet.dll (error %lu)\n", GetLastError());
    return 1;
  }
  HMODULE m = wininet.Get();
  auto open = tovi::win::GetProc<InternetOpenW_t>(m, "InternetOpenW");
  auto open_url = tovi::win::GetProc<InternetOpenUrlW_t>(m, "InternetOpenUrlW");
  auto read = tovi::win::GetProc<InternetReadFile_t>(m, "InternetReadFile");
  auto close = tovi::win::GetProc<InternetCloseHandle_t>(m, "InternetCloseHandle");
  auto query = tovi::win::GetProc<HttpQueryInfoW_t>(m, "HttpQueryInfoW");
  if (!open || !open_url || !read || !close || !query) {
    fwprintf(stderr, L"tovi-barefetch: wininet.dll lacks an export\n");
    return 1;
  }
  tovi::win::ScopedModule bcrypt = tovi::win::LoadSystemLibrary(L"bcrypt.dll");
  HMODULE b = bcrypt.Get();
  auto open_alg = b ? tovi::win::GetProc<BCryptOpenAlgorithmProvider_t>(b, "BCryptOpenAlgorithmProvider") : nullptr;
  auto create_hash = b ? tovi::win::GetProc<BCryptCreateHash_t>(b, "BCryptCreateHash") : nullptr;
  auto hash_data = b ? tovi::win::GetProc<BCryptHashData_t>(b, "BCryptHashData") : nullptr;
  auto finish_hash = b ? tovi::win::GetProc<BCryptFinishHash_t>(b, "BCryptFinishHash") : nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!open_alg || !create_hash || !hash_data || !finish_hash ||
      open_alg(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      create_hash(sha256, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
    fwprintf(stderr, L"tovi-barefetch: CNG's SHA-256 is not available\n");
    return 1;
  }

  LARGE_INTEGER freq, t0, t1;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&t0);
  HINTERNET session = open(L"tovi-barefetch", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) {
    fwprintf(stderr, L"tovi-barefetch: InternetOpen failed (error %lu)\n", GetLastError());
    return 1;
  }
  const DWORD flags = INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_CACHE_WRITE |
                      INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES;
  HINTERNET request = open_url(session, argv[1], nullptr, 0, flags, 0);
  if (!request) {
    DWORD err = GetLastError();
    close(session);
    wprintf(L"error %lu\n", err);
    return 1;
  }
  DWORD status = 0, size = sizeof status;
  query(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr);
  wchar_t length_text[32] = L"";
  size = sizeof length_text;
  long long length = -1;
  if (query(request, HTTP_QUERY_CONTENT_LENGTH, length_text, &size, nullptr)) length = wcstoll(length_text, nullptr, 10);

  HANDLE out = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    fwprintf(stderr, L"tovi-barefetch: cannot create %ls (error %lu)\n", argv[2], GetLastError());
    close(request);
    close(session);
    return 1;
  }
  std::vector<char> buf(64 * 1024);
  long long total = 0;
  DWORD got = 0, read_error = 0;
  for (;;) {
    if (!read(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      read_error = GetLastError();
      break;
    }
    if (got == 0) break;
    hash_data(hash, reinterpret_cast<PUCHAR>(buf.data()), got, 0);
    DWORD written = 0;
    if (!WriteFile(out, buf.data(), got, &written, nullptr) || written != got) {
      read_error = GetLastError();
      break;
    }
    total += got;
  }
  UCHAR digest[32];
  finish_hash(hash, digest, sizeof digest, 0);
  CloseHandle(out);
  close(request);
  close(session);
  QueryPerformanceCounter(&t1);
  double seconds = static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
  wprintf(L"status %lu bytes %lld of %lld seconds %.3f MB/s %.1f", status, total, length, seconds,
          seconds > 0 ? static_cast<double>(total) / 1e6 / seconds : 0.0);
  if (read_error) wprintf(L" read error %lu", read_error);
  wprintf(L"\n");
  return status == 200 && !read_error && total == length ? 0 : 1;
}
