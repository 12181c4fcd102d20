#include "install/image_match.h"

#include <algorithm>
#include <cstring>

namespace tovi {
namespace {

// PE layout, as the format defines it (no Windows header needed).
constexpr std::uint16_t kMz = 0x5a4d;
constexpr std::uint32_t kPe = 0x00004550;
constexpr std::uint16_t kMagic32 = 0x10b, kMagic64 = 0x20b;
constexpr std::uint32_t kScnWrite = 0x80000000, kScnUninitialized = 0x00000080;
constexpr int kDirImport = 1, kDirReloc = 5, kDirTls = 9, kDirIat = 12, kDirDelayImport = 13;

template <typename T>
bool Read(const std::uint8_t* data, std::size_t size, std::size_t at, T& out) {
  if (at > size || size - at < sizeof(T)) return false;
  std::memcpy(&out, data + at, sizeof(T));
  return true;
}

struct Section {
  char name[8];
  std::uint32_t virtualSize, virtualAddress, rawSize, rawOffset, characteristics;
};

struct Layout {
  std::size_t ntOffset = 0, optionalOffset = 0, optionalSize = 0, sectionsOffset = 0, headersEnd = 0;
  bool pe64 = false;
  std::uint64_t imageBase = 0;
  std::uint32_t sizeOfImage = 0, sizeOfHeaders = 0;
  std::vector<Section> sections;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> directories;  // rva, size
};

bool Parse(const std::uint8_t* data, std::size_t size, Layout& l) {
  std::uint16_t mz = 0;
  std::uint32_t lfanew = 0, pe = 0;
  if (!Read(data, size, 0, mz) || mz != kMz || !Read(data, size, 0x3c, lfanew)) return false;
  if (!Read(data, size, lfanew, pe) || pe != kPe) return false;
  l.ntOffset = lfanew;
  std::uint16_t sections = 0, optionalSize = 0, magic = 0;
  if (!Read(data, size, lfanew + 6, sections) || !Read(data, size, lfanew + 20, optionalSize)) return false;
  l.optionalOffset = lfanew + 24;
  l.optionalSize = optionalSize;
  if (!Read(data, size, l.optionalOffset, magic) || (magic != kMagic32 && magic != kMagic64)) return false;
  l.pe64 = magic == kMagic64;
  if (l.pe64) {
    if (!Read(data, size, l.optionalOffset + 24, l.imageBase)) return false;
  } else {
    std::uint32_t base = 0;
    if (!Read(data, size, l.optionalOffset + 28, base)) return false;
    l.imageBase = base;
  }
  if (!Read(data, size, l.optionalOffset + 56, l.sizeOfImage) ||
      !Read(data, size, l.optionalOffset + 60, l.sizeOfHeaders)) {
    return false;
  }
  std::uint32_t count = 0;
  std::size_t dirs = l.optionalOffset + (l.pe64 ? 112 : 96);
  if (!Read(data, size, dirs - 4, count)) return false;
  for (std::uint32_t i = 0; i < count && i < 16; ++i) {
    std::uint32_t rva = 0, length = 0;
    if (!Read(data, size, dirs + i * 8, rva) || !Read(data, size, dirs + i * 8 + 4, length)) return false;
    l.directories.emplace_back(rva, length);
  }
  l.sectionsOffset = l.optionalOffset + optionalSize;
  for (std::uint16_t i = 0; i < sections; ++i) {
    std::size_t at = l.sectionsOffset + i * 40u;
    Section s{};
    if (!Read(data, size, at, s.name) || !Read(data, size, at + 8, s.virtualSize) || !Read(data, size, at + 12, s.virtualAddress) ||
        !Read(data, size, at + 16, s.rawSize) || !Read(data, size, at + 20, s.rawOffset) ||
        !Read(data, size, at + 36, s.characteristics)) {
      return false;
    }
    l.sections.push_back(s);
  }
  l.headersEnd = l.sectionsOffset + sections * 40u;
  return true;
}

std::pair<std::uint32_t, std::uint32_t> Directory(const Layout& l, int index) {
  return index < static_cast<int>(l.directories.size()) ? l.directories[index] : std::pair<std::uint32_t, std::uint32_t>{};
}

// The file offset of `rva`, or npos.
std::size_t FileOffset(const Layout& l, std::uint32_t rva) {
  for (const Section& s : l.sections) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) return s.rawOffset + (rva - s.virtualAddress);
  }
  return std::string::npos;
}

// The ranges (rva, size) the loader writes after mapping the file: the
// import address tables (the directory, and each table the import and
// delayed-import descriptors name, should the directory not cover them) and
// the thread-local storage's index.
std::vector<std::pair<std::uint32_t, std::uint32_t>> LoaderWritten(const std::uint8_t* file, std::size_t size,
                                                                   const Layout& l) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {Directory(l, kDirIat)};
  const std::uint32_t thunk = l.pe64 ? 8 : 4;
  // The length of the zero-ended table at `rva` in the file, its end included.
  auto table = [&](std::uint32_t rva) -> std::uint32_t {
    std::size_t at = FileOffset(l, rva);
    if (at == std::string::npos) return 0;
    for (std::uint32_t n = 0; n < 65536; ++n) {
      std::uint64_t entry = 0;
      if (!Read(file, size, at + n * thunk, entry)) return n * thunk;
      if ((l.pe64 ? entry : (entry & 0xffffffffu)) == 0) return (n + 1) * thunk;
    }
    return 65536 * thunk;
  };
  auto descriptors = [&](int directory, std::uint32_t entrySize, std::uint32_t iatAt) {
    auto [rva, length] = Directory(l, directory);
    std::size_t at = rva ? FileOffset(l, rva) : std::string::npos;
    for (std::uint32_t done = 0; at != std::string::npos && done + entrySize <= length && done < (1u << 20);
         done += entrySize) {
      std::uint32_t name = 0, iat = 0;
      if (!Read(file, size, at + done + 12, name) || !Read(file, size, at + done + iatAt, iat) || name == 0) break;
      if (iat) ranges.emplace_back(iat, table(iat));
    }
  };
  descriptors(kDirImport, 20, 16);
  descriptors(kDirDelayImport, 32, 12);
  auto [tlsRva, tlsSize] = Directory(l, kDirTls);
  std::size_t tlsAt = tlsRva && tlsSize ? FileOffset(l, tlsRva) : std::string::npos;
  std::uint64_t indexVa = 0;
  if (tlsAt != std::string::npos) {
    if (l.pe64) {
      Read(file, size, tlsAt + 16, indexVa);
    } else {
      std::uint32_t va = 0;
      Read(file, size, tlsAt + 8, va);
      indexVa = va;
    }
  }
  if (indexVa > l.imageBase && indexVa - l.imageBase < l.sizeOfImage)
    ranges.emplace_back(static_cast<std::uint32_t>(indexVa - l.imageBase), 4);
  return ranges;
}

// The program's own variables: initialised (.data) or not (.bss), which it
// writes from its first instruction. Every other section, writable or not,
// holds what only the loader touches: import names and tables, the C
// runtime's start-up lists, the thread-local template, resources.
bool ProgramData(const Section& s) {
  if (s.characteristics & kScnUninitialized) return true;
  std::string name(s.name, sizeof s.name);
  name.resize(std::min(name.find('\0'), name.size()));
  return (s.characteristics & kScnWrite) && (name == ".data" || name == ".bss");
}

}  // namespace

bool ImageMatchesFile(const std::uint8_t* image, const std::vector<std::uint8_t>& fileBytes, std::string& why) {
  const std::uint8_t* file = fileBytes.data();
  const std::size_t fileSize = fileBytes.size();
  Layout f, m;
  if (!Parse(file, fileSize, f)) {
    why = "the file is not a program image";
    return false;
  }
  // The loaded headers are as large as the file says its own are.
  if (!Parse(image, f.sizeOfHeaders, m) || m.headersEnd > f.sizeOfHeaders || f.headersEnd != m.headersEnd ||
      m.sizeOfImage != f.sizeOfImage) {
    why = "the headers differ";
    return false;
  }
  // Every header byte but the image base, which the loader sets.
  std::vector<std::uint8_t> headers(file, file + f.headersEnd);
  std::size_t baseAt = f.optionalOffset + (f.pe64 ? 24 : 28);
  std::size_t baseSize = f.pe64 ? 8 : 4;
  std::memcpy(headers.data() + baseAt, image + baseAt, baseSize);
  if (std::memcmp(headers.data(), image, f.headersEnd) != 0) {
    why = "the headers differ";
    return false;
  }
  const std::uint64_t loadedAt = reinterpret_cast<std::uintptr_t>(image);
  const std::uint64_t delta = loadedAt - f.imageBase;

  const std::vector<std::pair<std::uint32_t, std::uint32_t>> filled = LoaderWritten(file, fileSize, f);

  for (std::size_t i = 0; i < f.sections.size(); ++i) {
    const Section& s = f.sections[i];
    if (ProgramData(s) || s.rawSize == 0) continue;
    std::uint32_t length = s.virtualSize && s.virtualSize < s.rawSize ? s.virtualSize : s.rawSize;
    if (s.rawOffset > fileSize || fileSize - s.rawOffset < length || s.virtualAddress + std::uint64_t{length} > f.sizeOfImage) {
      why = "a section lies outside the file";
      return false;
    }
    std::vector<std::uint8_t> expected(file + s.rawOffset, file + s.rawOffset + length);
    // The base relocations that fall into this section.
    auto [relocRva, relocSize] = Directory(f, kDirReloc);
    std::size_t relocAt = relocRva ? FileOffset(f, relocRva) : std::string::npos;
    for (std::size_t done = 0; relocAt != std::string::npos && done + 8 <= relocSize;) {
      std::uint32_t page = 0, blockSize = 0;
      if (!Read(file, fileSize, relocAt + done, page) || !Read(file, fileSize, relocAt + done + 4, blockSize) ||
          blockSize < 8) {
        break;
      }
      for (std::uint32_t e = 8; e + 2 <= blockSize; e += 2) {
        std::uint16_t entry = 0;
        if (!Read(file, fileSize, relocAt + done + e, entry)) break;
        int type = entry >> 12;
        std::uint64_t rva = page + (entry & 0xfff);
        if (rva < s.virtualAddress) continue;
        std::uint64_t at = rva - s.virtualAddress;
        if (type == 3 && at + 4 <= length) {  // HIGHLOW
          std::uint32_t v;
          std::memcpy(&v, expected.data() + at, 4);
          v += static_cast<std::uint32_t>(delta);
          std::memcpy(expected.data() + at, &v, 4);
        } else if (type == 10 && at + 8 <= length) {  // DIR64
          std::uint64_t v;
          std::memcpy(&v, expected.data() + at, 8);
          v += delta;
          std::memcpy(expected.data() + at, &v, 8);
        }
      }
      done += blockSize;
    }
    for (auto [rva, size] : filled) {
      if (!size || rva + std::uint64_t{size} <= s.virtualAddress || rva >= s.virtualAddress + length) continue;
      std::uint32_t from = rva > s.virtualAddress ? rva - s.virtualAddress : 0;
      std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, rva + std::uint64_t{size} - s.virtualAddress));
      std::memcpy(expected.data() + from, image + s.virtualAddress + from, to - from);
    }
    if (std::memcmp(expected.data(), image + s.virtualAddress, length) != 0) {
      why = "section " + std::to_string(i + 1) + " differs";
      return false;
    }
  }
  return true;
}

}  // namespace tovi
