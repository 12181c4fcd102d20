#include "zip/entry_reader.h"

#include <algorithm>
#include <climits>

#include "zip/error.h"

namespace tovi::zip {

namespace {

// Input pieces as large as the output ones: few calls, flat memory.
constexpr std::size_t kInputSize = 1 << 20;

}  // namespace

EntryReader::EntryReader(zip_t* za, const TipzZip::Entry& entry, std::vector<unsigned char>& input)
    : entry_(entry), input_(input) {
  direct_ = !entry.encrypted && (entry.method == ZIP_CM_STORE || entry.method == ZIP_CM_DEFLATE);
  file_.reset(zip_fopen_index(za, entry.index, direct_ ? ZIP_FL_COMPRESSED : 0));
  if (!file_) {
    zip_error_t* e = zip_get_error(za);
    ThrowZipError(zip_error_code_zip(e), zip_error_code_system(e), entry.name);
  }
  if (direct_ && entry.method == ZIP_CM_DEFLATE) {
    if (input_.size() < kInputSize) input_.resize(kInputSize);
    // Raw deflate: a ZIP entry has no zlib header.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) ThrowZipError(ZIP_ER_MEMORY, 0, entry.name);
    inflating_ = true;
  }
}

EntryReader::~EntryReader() {
  if (inflating_) inflateEnd(&z_);
}

std::size_t EntryReader::Read(unsigned char* data, std::size_t size) {
  if (!direct_) return ReadCompressed(data, size);  // here: libzip's uncompressed bytes
  if (finished_ || size == 0) return 0;
  std::size_t n = inflating_ ? Inflate(data, size) : ReadCompressed(data, size);
  if (n == 0) {
    Finish();
    return 0;
  }
  crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(n)));
  total_ += n;
  return n;
}

std::size_t EntryReader::ReadCompressed(unsigned char* data, std::size_t size) {
  zip_int64_t n = zip_fread(file_.get(), data, size);
  if (n < 0) {
    zip_error_t* e = zip_file_get_error(file_.get());
    ThrowZipError(zip_error_code_zip(e), zip_error_code_system(e), entry_.name);
  }
  return static_cast<std::size_t>(n);
}

std::size_t EntryReader::Inflate(unsigned char* data, std::size_t size) {
  while (!streamEnded_) {
    if (z_.avail_in == 0 && !inputEnded_) {
      std::size_t n = ReadCompressed(input_.data(), input_.size());
      inputEnded_ = n == 0;
      z_.next_in = input_.data();
      z_.avail_in = static_cast<uInt>(n);
    }
    const std::size_t room = std::min<std::size_t>(size, UINT_MAX);
    z_.next_out = data;
    z_.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t produced = room - z_.avail_out;
    if (rc == Z_STREAM_END) {
      streamEnded_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress: with all input read, the stream ends too early.
      if (inputEnded_ && produced == 0) ThrowZipError(ZIP_ER_EOF, 0, entry_.name);
    } else if (rc != Z_OK) {
      ThrowZipError(rc == Z_MEM_ERROR ? ZIP_ER_MEMORY : ZIP_ER_ZLIB, rc == Z_MEM_ERROR ? 0 : rc, entry_.name);
    }
    if (produced > 0) return produced;
  }
  return 0;
}

void EntryReader::Finish() {
  finished_ = true;
  if (crc_ != entry_.crc) ThrowZipError(ZIP_ER_CRC, 0, entry_.name);
  if (total_ != entry_.size) ThrowZipError(ZIP_ER_INCONS, 0, entry_.name);
}

}  // namespace tovi::zip
