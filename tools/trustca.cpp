// tovi-trustca CA.der: adds a test CA to the LOCAL_MACHINE Root store of the
// Wine prefix it runs in, so the test servers' certificates verify there and
// nowhere else. It refuses to run on Windows itself: a test CA in a real
// machine's Root store would let anyone holding its key impersonate any site.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fwprintf(stderr, L"usage: tovi-trustca CA.der\n");
    return 2;
  }
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) {
    fwprintf(stderr, L"tovi-trustca: runs only inside a Wine test prefix\n");
    return 1;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fwprintf(stderr, L"tovi-trustca: cannot open %ls (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<BYTE> der(64 * 1024);
  DWORD got = 0;
  BOOL read = ReadFile(file, der.data(), static_cast<DWORD>(der.size()), &got, nullptr);
  CloseHandle(file);
  if (!read || got == 0 || got == der.size()) {
    fwprintf(stderr, L"tovi-trustca: cannot read %ls\n", argv[1]);
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    fwprintf(stderr, L"tovi-trustca: cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), got,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    fwprintf(stderr, L"tovi-trustca: %ls is not a certificate the store takes (error 0x%08lx)\n", argv[1], error);
    return 1;
  }
  wprintf(L"tovi-trustca: %ls added to the prefix's Root store\n", argv[1]);
  return 0;
}
