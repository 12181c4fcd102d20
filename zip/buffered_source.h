// A libzip source that reads another one through a large buffer. libzip
// reads an archive in pieces of a few KB and seeks before each; through the
// buffer most of those reads cost no system call. Portable.
#pragma once

#include <zip.h>

#include <cstddef>

namespace tovi::zip {

// Takes `inner` (a seekable source, not yet opened) in every case: on
// failure it is freed and nullptr returned with `error` set. Reads of at
// least `capacity` bytes go straight through.
zip_source_t* BufferedSource(zip_source_t* inner, std::size_t capacity, zip_error_t* error);

}  // namespace tovi::zip
