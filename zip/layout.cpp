#include "zip/layout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "zip/buffered_source.h"
#include "zip/error.h"
#include "zip/platform.h"

namespace tovi::zip {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50, kCentralHeader = 0x02014b50, kEnd = 0x06054b50,
                        kEnd64Locator = 0x07064b50, kEnd64 = 0x06064b50;

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const unsigned char* p) { return U16(p) | std::uint32_t{U16(p + 2)} << 16; }
std::uint64_t U64(const unsigned char* p) { return U32(p) | std::uint64_t{U32(p + 4)} << 32; }

// Reads the archive file through a libzip source of its own, as libzip
// reads it. Small buffer: the local headers lie far apart where entries
// are large, and a large one would read most of the archive to find them.
class Reader {
 public:
  explicit Reader(const std::wstring& path) : path_(path) {
    constexpr std::size_t kBuffer = 64 << 10;
    zip_error_t error;
    zip_error_init(&error);
    source_ = OpenFileSource(path, &error);
    if (source_) source_ = BufferedSource(source_, kBuffer, &error);
    int ze = zip_error_code_zip(&error), se = zip_error_code_system(&error);
    zip_error_fini(&error);
    if (!source_) ThrowZipError(ze, se, path);
    if (zip_source_open(source_) != 0 || zip_source_seek(source_, 0, SEEK_END) != 0) Fail();
    zip_int64_t size = zip_source_tell(source_);
    if (size < 0) Fail();
    size_ = static_cast<std::uint64_t>(size);
  }
  ~Reader() {
    zip_source_close(source_);
    zip_source_free(source_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint64_t Size() const { return size_; }
  // Exactly `n` bytes at `offset`; false when the file ends first.
  bool ReadAt(std::uint64_t offset, unsigned char* data, std::size_t n) {
    if (offset > size_ || n > size_ - offset) return false;
    if (zip_source_seek(source_, static_cast<zip_int64_t>(offset), SEEK_SET) != 0) Fail();
    while (n > 0) {
      zip_int64_t got = zip_source_read(source_, data, n);
      if (got < 0) Fail();
      if (got == 0) return false;
      data += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  [[noreturn]] void Fail() {
    zip_error_t* e = zip_source_error(source_);
    ThrowZipError(zip_error_code_zip(e), zip_error_code_system(e), path_);
  }
  std::wstring path_;
  zip_source_t* source_ = nullptr;
  std::uint64_t size_ = 0;
};

struct Span {
  std::uint64_t index = 0;
  std::uint64_t start = 0;  // the local header
  std::uint64_t compressed = 0;
  std::uint64_t end = 0;  // of the data
};

struct Directory {
  std::uint64_t offset = 0, size = 0, count = 0;
};

// The directory that the end record at `at` describes, ZIP64 records followed.
bool DirectoryAt(Reader& in, std::uint64_t at, Directory& dir) {
  unsigned char end[22];
  if (!in.ReadAt(at, end, sizeof end) || U32(end) != kEnd) return false;
  dir = {U32(end + 16), U32(end + 12), U16(end + 10)};
  unsigned char locator[20], end64[56];
  if (at >= sizeof locator && in.ReadAt(at - sizeof locator, locator, sizeof locator) &&
      U32(locator) == kEnd64Locator) {
    if (!in.ReadAt(U64(locator + 8), end64, sizeof end64) || U32(end64) != kEnd64) return false;
    dir = {U64(end64 + 48), U64(end64 + 40), U64(end64 + 32)};
  }
  return dir.offset <= in.Size() && dir.size <= in.Size() - dir.offset;
}

// Each entry's span from the directory at `dir`; false when it does not
// hold, entry by entry, what libzip read (the same names and sizes).
bool SpansOf(Reader& in, const Directory& dir, zip_t* za, std::vector<Span>& spans) {
  if (dir.count != static_cast<std::uint64_t>(zip_get_num_entries(za, 0)) ||
      static_cast<std::size_t>(dir.size) != dir.size)  // a 32-bit build
    return false;
  std::vector<unsigned char> cd(static_cast<std::size_t>(dir.size));
  if (!in.ReadAt(dir.offset, cd.data(), cd.size())) return false;
  spans.clear();
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < dir.count; ++i) {
    if (cd.size() - p < 46 || U32(&cd[p]) != kCentralHeader) return false;
    const unsigned char* h = &cd[p];
    std::size_t nameLength = U16(h + 28), extraLength = U16(h + 30);
    std::size_t length = 46 + nameLength + extraLength + U16(h + 32);
    if (cd.size() - p < length) return false;
    std::uint64_t compressed = U32(h + 20), size = U32(h + 24), offset = U32(h + 42);
    // ZIP64: the full values follow in this order, each only where its field is full.
    for (const unsigned char *x = h + 46 + nameLength, *xEnd = x + extraLength; xEnd - x >= 4;) {
      std::size_t fieldLength = U16(x + 2);
      if (static_cast<std::size_t>(xEnd - x - 4) < fieldLength) break;
      if (U16(x) == 0x0001) {
        const unsigned char *v = x + 4, *vEnd = v + fieldLength;
        for (std::uint64_t* value : {&size, &compressed, &offset}) {
          if (*value != 0xFFFFFFFFu) continue;
          if (vEnd - v < 8) return false;
          *value = U64(v);
          v += 8;
        }
      }
      x += 4 + fieldLength;
    }
    zip_stat_t st;
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!name || std::string_view(name) != std::string_view(reinterpret_cast<const char*>(h + 46), nameLength) ||
        zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || st.comp_size != compressed || st.size != size)
      return false;
    spans.push_back({i, offset, compressed, 0});
    p += length;
  }
  return true;
}

std::wstring EntryName(zip_t* za, std::uint64_t index) {
  const char* name = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
  return Utf8ToWide(name ? name : "");
}

}  // namespace

void CheckEntriesApart(const std::wstring& path, zip_t* za) {
  Reader in(path);
  // The end record: the last one from which a directory reads as libzip's.
  std::uint64_t tailSize = std::min<std::uint64_t>(in.Size(), 22 + 0xFFFF);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
  if (!in.ReadAt(in.Size() - tailSize, tail.data(), tail.size())) ThrowZipError(ZIP_ER_INCONS, 0, path);
  Directory dir;
  std::vector<Span> spans;
  bool found = false;
  for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; !found && at-- > 0;)
    found = U32(&tail[at]) == kEnd && DirectoryAt(in, in.Size() - tailSize + at, dir) && SpansOf(in, dir, za, spans);
  if (!found) ThrowZipError(ZIP_ER_INCONS, 0, path);

  // Read in file order: one pass forward through the archive.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (Span& s : spans) {
    unsigned char local[30];
    if (!in.ReadAt(s.start, local, sizeof local) || U32(local) != kLocalHeader)
      ThrowZipError(ZIP_ER_INCONS, 0, EntryName(za, s.index));
    std::uint64_t dataStart = s.start + 30 + U16(local + 26) + U16(local + 28);
    if (dataStart > in.Size() || s.compressed > in.Size() - dataStart)
      ThrowZipError(ZIP_ER_INCONS, 0, EntryName(za, s.index));
    s.end = dataStart + s.compressed;
  }
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (k > 0 && spans[k].start < spans[k - 1].end)
      ThrowError(kOverlappingEntries, L"Entries share their data",
                 EntryName(za, spans[k - 1].index) + L"\", \"" + EntryName(za, spans[k].index));
    if (spans[k].end > dir.offset)
      ThrowError(kOverlappingEntries, L"Entry data reaches into the central directory", EntryName(za, spans[k].index));
  }
}

}  // namespace tovi::zip
