// PNG files of screenshots, for people to look at. Portable; zlib does the
// compression and the checksums.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/pixels.h"

namespace tovi::ui::test {

// An RGB PNG of the picture (alpha dropped).
std::vector<uint8_t> EncodePng(const Pixels& picture);

}  // namespace tovi::ui::test
