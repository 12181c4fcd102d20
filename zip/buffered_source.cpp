#include "zip/buffered_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace tovi::zip {

namespace {

class Buffered {
 public:
  Buffered(zip_source_t* inner, std::size_t capacity) : inner_(inner), capacity_(capacity) {
    zip_error_init(&error_);
  }
  ~Buffered() {
    zip_source_free(inner_);
    zip_error_fini(&error_);
  }

  static zip_int64_t Callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* buffered = static_cast<Buffered*>(self);
    try {
      return buffered->Command(data, length, command);
    } catch (const std::bad_alloc&) {  // nothing may pass back through libzip
      zip_error_set(&buffered->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

 private:
  zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN: {
        zip_stat_t st;
        if (zip_source_open(inner_) != 0) return FromInner();
        if (zip_source_stat(inner_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
          zip_source_close(inner_);
          return FromInner();
        }
        size_ = st.size;
        position_ = innerPosition_ = 0;
        start_ = filled_ = 0;
        return 0;
      }
      case ZIP_SOURCE_READ:
        return Read(static_cast<unsigned char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        zip_source_close(inner_);
        std::vector<unsigned char>().swap(buffer_);
        return 0;
      case ZIP_SOURCE_STAT:
        if (zip_source_stat(inner_, static_cast<zip_stat_t*>(data)) != 0) return FromInner();
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(position_, size_, data, length, &error_);
        if (to < 0) return -1;
        position_ = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        // As libzip's file sources answer: an empty file is no archive (for a
        // source that does not say, libzip takes it for one without entries).
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t Read(unsigned char* data, zip_uint64_t length) {
    zip_uint64_t done = 0;
    while (done < length) {
      if (position_ >= start_ && position_ < start_ + filled_) {
        std::size_t at = static_cast<std::size_t>(position_ - start_);
        std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(filled_ - at, length - done));
        std::memcpy(data + done, buffer_.data() + at, n);
        done += n;
        position_ += n;
        continue;
      }
      zip_int64_t got;
      if (length - done >= capacity_) {
        got = ReadInner(data + done, length - done);
        if (got > 0) {
          done += static_cast<zip_uint64_t>(got);
          position_ += static_cast<zip_uint64_t>(got);
        }
      } else {
        if (buffer_.empty()) buffer_.resize(capacity_);
        got = ReadInner(buffer_.data(), capacity_);
        start_ = position_;
        filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      }
      if (got < 0) return -1;
      if (got == 0) break;  // end of file
    }
    return static_cast<zip_int64_t>(done);
  }

  // Reads at position_, seeking the inner source only when it is elsewhere.
  zip_int64_t ReadInner(unsigned char* data, zip_uint64_t length) {
    if (innerPosition_ != position_) {
      if (zip_source_seek(inner_, static_cast<zip_int64_t>(position_), SEEK_SET) != 0) return FromInner();
      innerPosition_ = position_;
    }
    zip_int64_t got = zip_source_read(inner_, data, length);
    if (got < 0) return FromInner();
    innerPosition_ += static_cast<zip_uint64_t>(got);
    return got;
  }

  zip_int64_t FromInner() {
    zip_error_t* e = zip_source_error(inner_);
    zip_error_set(&error_, zip_error_code_zip(e), zip_error_code_system(e));
    return -1;
  }

  zip_source_t* inner_;
  const std::size_t capacity_;
  zip_error_t error_;
  std::vector<unsigned char> buffer_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;       // where the next read starts
  std::uint64_t innerPosition_ = 0;  // where the inner source stands
  std::uint64_t start_ = 0;          // of the buffered bytes in the file
  std::size_t filled_ = 0;
};

}  // namespace

zip_source_t* BufferedSource(zip_source_t* inner, std::size_t capacity, zip_error_t* error) {
  Buffered* self = new (std::nothrow) Buffered(inner, capacity);
  if (!self) {
    zip_source_free(inner);
    zip_error_set(error, ZIP_ER_MEMORY, 0);
    return nullptr;
  }
  zip_source_t* source = zip_source_function_create(&Buffered::Callback, self, error);
  if (!source) delete self;
  return source;
}

}  // namespace tovi::zip
