// The entry index published beside a ZIP package (docs/information-file.md):
// every entry's name, sizes, CRC-32, SHA-256 and where its local header and
// data lie in the package, so that an upgrade can fetch single entries by
// Range and check each one as it arrives. Parsed strictly; anything that
// departs is refused with a reason. Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/infofile.h"
#include "updater/platform.h"

namespace tovi::updater {

inline constexpr std::size_t kMaxIndexFileSize = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxIndexEntries = 100000;
inline constexpr std::size_t kMaxIndexNameBytes = 1024;
// Local header (30) + name + extra field (at most 64 KiB each).
inline constexpr std::int64_t kMaxLocalHeaderSize = 30 + 65535 + 65535;

struct IndexEntry {
  std::string name;  // UTF-8 as in the ZIP; a folder ends in '/'
  int method = 0;    // 0 stored, 8 deflated
  std::uint32_t crc32 = 0;
  std::int64_t compressedSize = 0;
  std::int64_t size = 0;
  std::int64_t headerOffset = 0;  // of the local header
  std::int64_t dataOffset = 0;    // of the compressed data
  Sha256Digest sha256{};          // of the content

  std::int64_t End() const { return dataOffset + compressedSize; }
  bool IsFolder() const { return !name.empty() && name.back() == '/'; }
};

struct EntryIndex {
  std::int64_t packageSize = 0;
  Sha256Digest packageSha256{};
  std::vector<IndexEntry> entries;  // in the order of their offsets
};

struct EntryIndexResult {
  std::optional<EntryIndex> index;
  std::string error;  // "line N: why" when refused
};

EntryIndexResult ParseEntryIndex(std::string_view bytes);
std::string FormatEntryIndex(const EntryIndex& index);

// Checks one entry's bytes as they arrive, from its local header to the end
// of its data: the header must name this entry with the indexed method and
// sizes, the data must inflate to exactly the indexed size, CRC-32 and
// SHA-256. Content goes to the sink as it is inflated; a sink that returns
// false stops the entry.
class EntryDecoder {
 public:
  using Sink = std::function<bool(const char* data, std::size_t size)>;
  // checkSha256 false: only computed (tovi-publish, which writes it).
  EntryDecoder(const IndexEntry& entry, std::unique_ptr<Sha256> sha256, bool checkSha256 = true);
  ~EntryDecoder();
  EntryDecoder(const EntryDecoder&) = delete;
  EntryDecoder& operator=(const EntryDecoder&) = delete;

  // False with `why` at the first departure; more bytes than the entry
  // spans are a departure too.
  bool Feed(const char* data, std::size_t size, const Sink& sink, std::string& why);
  // After the last byte (End() - headerOffset in all).
  bool Finish(std::string& why);
  const Sha256Digest& Digest() const { return digest_; }

 private:
  bool Header(std::string& why);
  bool Data(const char* data, std::size_t size, const Sink& sink, std::string& why);
  struct Inflater;
  IndexEntry entry_;
  std::unique_ptr<Sha256> sha256_;
  bool checkSha256_;
  std::string header_;
  bool inHeader_ = true;
  std::int64_t consumed_ = 0;  // of the whole span
  std::int64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool streamEnded_ = false;
  std::unique_ptr<Inflater> inflater_;
  Sha256Digest digest_{};
};

// The index's name beside its package: "tovi.zip" -> "tovi.zip.idx".
std::string IndexFileNameFor(std::string_view packageFileName);

}  // namespace tovi::updater
