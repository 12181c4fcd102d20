#include "updater/entry_index.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/le_bytes.h"
#include "zip/entry_name.h"

namespace tovi::updater {

namespace {

constexpr std::int64_t kMaxNumber = std::int64_t{1} << 40;

// Decimal 0..2^40 without sign or leading zero.
std::optional<std::int64_t> ParseNumber(std::string_view s) {
  if (s.empty() || s.size() > 13 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > kMaxNumber) return std::nullopt;
  return v;
}

bool LowerHexOf(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Splits off the next blank-separated field.
std::string_view NextField(std::string_view& rest) {
  std::size_t sp = rest.find(' ');
  std::string_view field = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return field;
}

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

EntryIndexResult Refuse(std::size_t line, std::string_view why) {
  EntryIndexResult r;
  r.error = line > 0 ? "line " + std::to_string(line) + ": " + std::string(why) : std::string(why);
  return r;
}

std::string_view ParseEntry(std::string_view value, const EntryIndex& index, IndexEntry& e) {
  std::string_view rest = value;
  std::string_view method = NextField(rest), crc = NextField(rest), csize = NextField(rest), size = NextField(rest),
                   header = NextField(rest), data = NextField(rest), sha = NextField(rest);
  if (rest.empty()) return "an entry line is \"METHOD CRC32 COMPRESSED SIZE HEADER DATA SHA256 NAME\"";
  if (method == "0") {
    e.method = 0;
  } else if (method == "8") {
    e.method = 8;
  } else {
    return "the method is neither 0 (stored) nor 8 (deflated)";
  }
  std::uint8_t crcBytes[4];
  if (!LowerHexOf(crc, 8) || !DecodeHex(crc, crcBytes, 4)) return "the CRC-32 is not 8 lower-case hex digits";
  e.crc32 = (std::uint32_t{crcBytes[0]} << 24) | (std::uint32_t{crcBytes[1]} << 16) | (std::uint32_t{crcBytes[2]} << 8) |
            crcBytes[3];
  auto c = ParseNumber(csize), s = ParseNumber(size), h = ParseNumber(header), d = ParseNumber(data);
  if (!c || !s || !h || !d) return "a size or offset is not a number from 0 to 2^40";
  e.compressedSize = *c, e.size = *s, e.headerOffset = *h, e.dataOffset = *d;
  if (!LowerHexOf(sha, 64) || !DecodeHex(sha, e.sha256)) return "the SHA-256 is not 64 lower-case hex digits";
  e.name = std::string(rest);
  if (e.name.size() > kMaxIndexNameBytes) return "the name is longer than 1024 bytes";
  for (char ch : e.name)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return "the name holds a control character";
  zip::EntryPath path = zip::ParseEntryName(e.name);
  if (!path.Safe() || path.segments.empty()) return "the name is not a safe entry name";
  if (path.isFolder != e.IsFolder()) return "the name is not a safe entry name";
  if (e.method == 0 && e.compressedSize != e.size) return "a stored entry's sizes differ";
  if (e.IsFolder() && (e.size != 0 || e.compressedSize != 0 || e.method != 0)) return "a folder entry has content";
  // Local header: 30 bytes, the name, then an extra field.
  std::int64_t headerSize = e.dataOffset - e.headerOffset;
  if (headerSize < 30 + static_cast<std::int64_t>(e.name.size()) || headerSize > kMaxLocalHeaderSize) {
    return "the data offset does not follow a local header for this name";
  }
  std::int64_t previousEnd = index.entries.empty() ? 0 : index.entries.back().End();
  if (e.headerOffset < previousEnd) return "the entry overlaps or precedes the one before it";
  if (e.End() > index.packageSize) return "the entry ends past the package";
  return {};
}

}  // namespace

EntryIndexResult ParseEntryIndex(std::string_view bytes) {
  if (bytes.size() > kMaxIndexFileSize) return Refuse(0, "the index is larger than 32 MiB");
  if (bytes.find('\0') != std::string_view::npos) return Refuse(0, "the index holds a NUL byte");
  if (bytes.find('\r') != std::string_view::npos) return Refuse(0, "the index holds a CR (lines end in LF only)");
  if (!IsValidUtf8(bytes)) return Refuse(0, "the index is not valid UTF-8");
  if (bytes.empty() || bytes.back() != '\n') return Refuse(0, "the index does not end in a line break");

  EntryIndex index;
  std::unordered_set<std::string> names;
  std::size_t pos = 0, line = 0;
  while (pos < bytes.size()) {
    ++line;
    std::size_t eol = bytes.find('\n', pos);
    std::string_view text = bytes.substr(pos, eol - pos);
    pos = eol + 1;
    std::size_t sep = text.find(": ");
    if (sep == std::string_view::npos || sep == 0) return Refuse(line, "not a \"key: value\" line");
    std::string_view key = text.substr(0, sep), value = text.substr(sep + 2);
    if (line == 1) {
      if (key != "tovi-index") return Refuse(line, "the first line must be \"tovi-index: 1\"");
      if (value != "1") return Refuse(line, "unknown index format (this agent reads 1)");
    } else if (line == 2) {
      std::string_view rest = value;
      std::string_view size = NextField(rest), sha = NextField(rest);
      auto n = ParseNumber(size);
      if (key != "package" || !n || *n == 0 || !LowerHexOf(sha, 64) || !rest.empty() ||
          !DecodeHex(sha, index.packageSha256)) {
        return Refuse(line, "the second line must be \"package: SIZE SHA256\"");
      }
      index.packageSize = *n;
    } else if (key == "entry") {
      if (index.entries.size() == kMaxIndexEntries) return Refuse(line, "more than 100000 entries");
      IndexEntry e;
      std::string_view why = ParseEntry(value, index, e);
      if (!why.empty()) return Refuse(line, why);
      // Windows folds case: two names that meet on disk are one too many.
      if (!names.insert(Lowered(e.name)).second) return Refuse(line, "two entries have the same name");
      index.entries.push_back(std::move(e));
    } else {
      return Refuse(line, "unknown key");
    }
  }
  if (line < 2) return Refuse(line, "the index names no package");
  if (index.entries.empty()) return Refuse(line, "the index lists no entry");
  EntryIndexResult result;
  result.index = std::move(index);
  return result;
}

std::string FormatEntryIndex(const EntryIndex& index) {
  std::string out = "tovi-index: 1\npackage: " + std::to_string(index.packageSize) + " " +
                    EncodeHex(index.packageSha256.data(), 32) + "\n";
  for (const IndexEntry& e : index.entries) {
    std::uint8_t crc[4] = {static_cast<std::uint8_t>(e.crc32 >> 24), static_cast<std::uint8_t>(e.crc32 >> 16),
                           static_cast<std::uint8_t>(e.crc32 >> 8), static_cast<std::uint8_t>(e.crc32)};
    out += "entry: " + std::to_string(e.method) + " " + EncodeHex(crc, 4) + " " + std::to_string(e.compressedSize) +
           " " + std::to_string(e.size) + " " + std::to_string(e.headerOffset) + " " + std::to_string(e.dataOffset) +
           " " + EncodeHex(e.sha256.data(), 32) + " " + e.name + "\n";
  }
  return out;
}

std::string IndexFileNameFor(std::string_view packageFileName) { return std::string(packageFileName) + ".idx"; }

struct EntryDecoder::Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

EntryDecoder::EntryDecoder(const IndexEntry& entry, std::unique_ptr<Sha256> sha256, bool checkSha256)
    : entry_(entry), sha256_(std::move(sha256)), checkSha256_(checkSha256) {}

EntryDecoder::~EntryDecoder() = default;

bool EntryDecoder::Header(std::string& why) {
  const char* h = header_.data();
  std::uint32_t flags = Le16(h + 6), method = Le16(h + 8), crc = Le32(h + 14), csize = Le32(h + 18),
                usize = Le32(h + 22), nameLen = Le16(h + 26), extraLen = Le16(h + 28);
  if (Le32(h) != 0x04034b50) {
    why = "no local header at the indexed offset";
  } else if (nameLen != entry_.name.size() || std::memcmp(h + 30, entry_.name.data(), nameLen) != 0) {
    why = "the local header names another entry";
  } else if (30 + nameLen + extraLen != static_cast<std::uint64_t>(entry_.dataOffset - entry_.headerOffset)) {
    why = "the local header's length differs from the index";
  } else if (flags & 1) {
    why = "the entry is encrypted";
  } else if (method != static_cast<std::uint32_t>(entry_.method)) {
    why = "the local header's method differs from the index";
  } else if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu) {
    why = "zip64 sizes in the local header";
  } else if (!(flags & 8) && (crc != entry_.crc32 || csize != static_cast<std::uint64_t>(entry_.compressedSize) ||
                              usize != static_cast<std::uint64_t>(entry_.size))) {
    why = "the local header's sizes or CRC-32 differ from the index";
  } else if ((flags & 8) && ((crc != 0 && crc != entry_.crc32) ||
                             (csize != 0 && csize != static_cast<std::uint64_t>(entry_.compressedSize)) ||
                             (usize != 0 && usize != static_cast<std::uint64_t>(entry_.size)))) {
    why = "the local header's sizes or CRC-32 differ from the index";
  } else {
    inHeader_ = false;
    if (entry_.method == 8) {
      inflater_ = std::make_unique<Inflater>();
      if (!inflater_->ready) {
        why = "out of memory for the inflater";
        return false;
      }
    }
    return true;
  }
  return false;
}

bool EntryDecoder::Data(const char* data, std::size_t size, const Sink& sink, std::string& why) {
  auto emit = [&](const char* out, std::size_t n) {
    produced_ += static_cast<std::int64_t>(n);
    if (produced_ > entry_.size) {
      why = "the entry inflates to more than its indexed size";
      return false;
    }
    crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n)));
    sha256_->Update(out, n);
    if (sink && !sink(out, n)) {
      why = "the entry's content could not be written";
      return false;
    }
    return true;
  };
  if (entry_.method == 0) return size == 0 || emit(data, size);
  z_stream& z = inflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  char out[64 * 1024];
  // A full output buffer may hold back more output, even with no input left.
  do {
    if (streamEnded_) {
      if (z.avail_in == 0) break;
      why = "bytes follow the end of the deflated data";
      return false;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      why = "the deflated data is damaged";
      return false;
    }
    if (!emit(out, sizeof out - z.avail_out)) return false;
    if (rc == Z_STREAM_END) streamEnded_ = true;
    if (rc == Z_BUF_ERROR) break;  // no progress possible: wants more input
  } while (z.avail_in > 0 || z.avail_out == 0);
  return true;
}

bool EntryDecoder::Feed(const char* data, std::size_t size, const Sink& sink, std::string& why) {
  std::int64_t span = entry_.End() - entry_.headerOffset;
  if (static_cast<std::int64_t>(size) > span - consumed_) {
    why = "more bytes than the entry spans";
    return false;
  }
  consumed_ += static_cast<std::int64_t>(size);
  if (inHeader_) {
    std::size_t headerSize = static_cast<std::size_t>(entry_.dataOffset - entry_.headerOffset);
    std::size_t take = std::min(size, headerSize - header_.size());
    header_.append(data, take);
    data += take;
    size -= take;
    if (header_.size() < headerSize || !Header(why)) return why.empty();
  }
  // Large entries arrive in many pieces; zlib takes at most 4 GiB at once.
  while (size > 0) {
    std::size_t piece = std::min<std::size_t>(size, 1 << 20);
    if (!Data(data, piece, sink, why)) return false;
    data += piece;
    size -= piece;
  }
  return true;
}

bool EntryDecoder::Finish(std::string& why) {
  if (consumed_ != entry_.End() - entry_.headerOffset || inHeader_) {
    why = "the entry's bytes end early";
    return false;
  }
  if (entry_.method == 8 && !streamEnded_) {
    why = "the deflated data ends early";
    return false;
  }
  if (produced_ != entry_.size) {
    why = "the entry's size differs from the index";
    return false;
  }
  if (crc_ != entry_.crc32) {
    why = "the entry's CRC-32 differs from the index";
    return false;
  }
  auto digest = sha256_->Final();
  if (!digest) {
    why = "SHA-256 could not be computed";
    return false;
  }
  digest_ = *digest;
  if (checkSha256_ && digest_ != entry_.sha256) {
    why = "the entry's SHA-256 differs from the index";
    return false;
  }
  return true;
}

}  // namespace tovi::updater
