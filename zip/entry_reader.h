// Reads one entry's uncompressed bytes for extraction. Portable.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zip/ipz_zip.h"

namespace tovi::zip {

// Stored and deflated entries without encryption: the compressed bytes come
// from libzip as they are (ZIP_FL_COMPRESSED) and are inflated by zlib here,
// with no layer of libzip's in between; CRC and size are checked at the end.
// That is the floor of extraction, and the largest entry's time is the
// whole call's. Other entries: libzip reads and checks them itself.
class EntryReader {
 public:
  // `input` holds compressed bytes; a worker passes the same one for every entry.
  EntryReader(zip_t* za, const TipzZip::Entry& entry, std::vector<unsigned char>& input);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Up to `size` bytes; 0 at the end, once the CRC and size have been
  // checked. Failures raise EipzZip. Reading on past the declared size is
  // the caller's to stop.
  std::size_t Read(unsigned char* data, std::size_t size);

 private:
  std::size_t ReadCompressed(unsigned char* data, std::size_t size);
  std::size_t Inflate(unsigned char* data, std::size_t size);
  void Finish();

  struct FileCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
  };
  const TipzZip::Entry& entry_;
  std::vector<unsigned char>& input_;
  std::unique_ptr<zip_file_t, FileCloser> file_;
  bool direct_ = false;
  bool inflating_ = false;  // z_ initialised
  z_stream z_{};
  bool inputEnded_ = false;
  bool streamEnded_ = false;
  bool finished_ = false;
  std::uint32_t crc_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tovi::zip
