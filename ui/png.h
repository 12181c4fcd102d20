// PNG files from 32-bit pixels (screenshots of tests). Portable.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ui/pixels.h"

namespace tovi::ui {

// An RGB PNG of the picture (alpha dropped). The image data is stored, not
// compressed: the files are for looking at, not for shipping.
std::vector<uint8_t> EncodePng(const Pixels& picture);

// The checksums PNG and zlib streams carry.
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0);
uint32_t Adler32(const uint8_t* data, size_t n);

}  // namespace tovi::ui
