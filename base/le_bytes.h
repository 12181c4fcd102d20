// Little-endian fields, as ZIP headers hold them.
#pragma once

#include <cstdint>
#include <string>

namespace tovi {

inline std::uint32_t Le16(const unsigned char* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
inline std::uint32_t Le32(const unsigned char* p) { return Le16(p) | (Le16(p + 2) << 16); }
inline std::uint32_t Le16(const char* p) { return Le16(reinterpret_cast<const unsigned char*>(p)); }
inline std::uint32_t Le32(const char* p) { return Le32(reinterpret_cast<const unsigned char*>(p)); }

inline void PutLe16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void PutLe32(std::string& s, std::uint32_t v) {
  PutLe16(s, v & 0xffff);
  PutLe16(s, v >> 16);
}

}  // namespace tovi
