// libFuzzer entry: the entry-index parser and the entry decoder on arbitrary
// bytes. An accepted index must hold together (entries in order, inside the
// package, safe names); the decoder, fed the input as an entry's span in
// pieces, must end in a verdict and never read or write out of bounds.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "updater/entry_index.h"

namespace {

class NoHash : public tovi::updater::Sha256 {
 public:
  void Update(const void*, std::size_t) override {}
  std::optional<tovi::updater::Sha256Digest> Final() override { return tovi::updater::Sha256Digest{}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::updater;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  EntryIndexResult r = ParseEntryIndex(bytes);
  if (r.index) {
    std::int64_t end = 0;
    for (const IndexEntry& e : r.index->entries) {
      if (e.headerOffset < end || e.End() > r.index->packageSize || e.dataOffset - e.headerOffset < 30) std::abort();
      end = e.End();
    }
  } else if (r.error.empty()) {
    std::abort();
  }
  // The same bytes as the span of an entry whose index says what the first
  // bytes claim: the header checks, then inflation with every limit.
  if (size < 2) return 0;
  IndexEntry e;
  e.name = "a";
  e.method = (data[0] & 1) ? 8 : 0;
  e.headerOffset = 0;
  e.dataOffset = 31;
  e.size = data[1] * 97;
  e.compressedSize = size > 31 ? static_cast<std::int64_t>(size) - 31 : 0;
  if (e.method == 0) e.size = e.compressedSize;
  EntryDecoder decoder(e, std::make_unique<NoHash>(), false);
  std::string why;
  std::size_t piece = 1 + data[1] % 64;
  bool ok = true;
  for (std::size_t at = 0; ok && at < size; at += piece) {
    ok = decoder.Feed(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at), {}, why);
  }
  if (ok) ok = decoder.Finish(why);
  if (!ok && why.empty()) std::abort();
  return 0;
}
