// libFuzzer entry: the key list, freshness file and kept-state parsers on
// arbitrary bytes (what any server may send, read before any signature is
// checked). Whatever they accept must hold together.
#include <cstdlib>
#include <string_view>

#include "trust/freshness.h"
#include "trust/key_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::trust;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  KeyListParse list = ParseKeyList(bytes);
  if (list.list) {
    const KeyList& l = *list.list;
    if (l.release.empty() || l.release.size() > kMaxReleaseKeys || l.revoked.size() > kMaxRevoked) std::abort();
    if (l.expires <= l.published || l.signedLength >= size) std::abort();
    if (bytes.substr(l.signedLength, 11) != "signature: ") std::abort();
  } else if (list.error.empty()) {
    std::abort();
  }
  FreshnessParse fresh = ParseFreshness(bytes);
  if (fresh.file) {
    if (fresh.file->files.empty() || fresh.file->files.size() > kMaxFreshFiles) std::abort();
    for (const FreshFile& f : fresh.file->files)
      if (!IsFreshName(f.name)) std::abort();
  } else if (fresh.error.empty()) {
    std::abort();
  }
  // A kept state that parses writes back as the same text.
  if (auto state = ParseKeyListState(bytes)) {
    if (FormatKeyListState(*state) != bytes) std::abort();
  }
  return 0;
}
