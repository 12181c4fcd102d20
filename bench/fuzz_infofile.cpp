// libFuzzer entry: the information-file parser on arbitrary bytes. Whatever
// it accepts must hold together: packages on the file's own server, plain
// names, sizes in range, the signature line last.
#include <cstdlib>
#include <string_view>

#include "updater/infofile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::updater;
  static const HttpsUrl from = *ParseHttpsUrl("https://dist.example.com:8443/app/tovi/tovi.inf", false);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  InfoFileResult r = ParseInfoFile(bytes, from);
  if (!r.file) {
    if (r.error.empty()) std::abort();
    return 0;
  }
  const InfoFile& f = *r.file;
  if (f.packages.empty() || f.packages.size() > kMaxPackages) std::abort();
  if (f.signedLength >= size || bytes.substr(f.signedLength, 11) != "signature: ") std::abort();
  if (!ParseVersion(f.versionText)) std::abort();
  for (const auto& p : f.packages) {
    if (!p.url.SameServer(from) || !IsPlainFileName(p.fileName) || p.size < 1 || p.size > kMaxPackageSize) std::abort();
    if (p.fileName.find_first_of("/\\:") != std::string::npos) std::abort();
  }
  return 0;
}
