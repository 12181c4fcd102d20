// The floor of extraction: zlib alone inflating the archive's largest entry,
// checking its CRC and writing it out, streamed through 1 MiB buffers. No
// extractor can do that entry faster on one core.
//   inflate-floor ARCHIVE OUTPUT
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::uint32_t U32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

int Fail(const char* what) {
  std::fprintf(stderr, "inflate-floor: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: inflate-floor ARCHIVE OUTPUT");
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) return Fail("cannot open the archive");

  // End of central directory (no ZIP64: the benchmark's package stays below 4 GB).
  std::fseek(in, 0, SEEK_END);
  long end = std::ftell(in);
  long tailSize = end < 66000 ? end : 66000;
  std::vector<unsigned char> tail(static_cast<size_t>(tailSize));
  std::fseek(in, end - tailSize, SEEK_SET);
  if (std::fread(tail.data(), 1, tail.size(), in) != tail.size()) return Fail("short read");
  long eocd = -1;
  for (long i = tailSize - 22; i >= 0; --i)
    if (U32(&tail[static_cast<size_t>(i)]) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd < 0) return Fail("no ZIP archive");
  const unsigned char* e = &tail[static_cast<size_t>(eocd)];
  std::uint32_t cdSize = U32(e + 12), cdOffset = U32(e + 16);
  std::vector<unsigned char> cd(cdSize);
  std::fseek(in, static_cast<long>(cdOffset), SEEK_SET);
  if (std::fread(cd.data(), 1, cd.size(), in) != cd.size()) return Fail("short read");

  // The largest entry by uncompressed size.
  std::uint32_t bestSize = 0, bestComp = 0, bestCrc = 0, bestLocal = 0;
  for (size_t p = 0; p + 46 <= cd.size() && U32(&cd[p]) == 0x02014b50;
       p += 46 + U16(&cd[p + 28]) + U16(&cd[p + 30]) + U16(&cd[p + 32])) {
    if (U32(&cd[p + 24]) > bestSize) {
      bestSize = U32(&cd[p + 24]);
      bestComp = U32(&cd[p + 20]);
      bestCrc = U32(&cd[p + 16]);
      bestLocal = U32(&cd[p + 42]);
    }
  }
  unsigned char local[30];
  std::fseek(in, static_cast<long>(bestLocal), SEEK_SET);
  if (std::fread(local, 1, 30, in) != 30 || U32(local) != 0x04034b50) return Fail("bad local header");
  std::fseek(in, static_cast<long>(bestLocal) + 30 + U16(local + 26) + U16(local + 28), SEEK_SET);

  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) return Fail("cannot create the output");
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail("inflateInit2");
  std::vector<unsigned char> ibuf(1 << 20), obuf(1 << 20);
  std::uint32_t left = bestComp;
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      size_t want = left < ibuf.size() ? left : ibuf.size();
      size_t got = std::fread(ibuf.data(), 1, want, in);
      if (got == 0) return Fail("truncated entry");
      left -= static_cast<std::uint32_t>(got);
      z.next_in = ibuf.data();
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = obuf.data();
    z.avail_out = static_cast<uInt>(obuf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return Fail("inflate");
    size_t n = obuf.size() - z.avail_out;
    crc = crc32(crc, obuf.data(), static_cast<uInt>(n));
    if (std::fwrite(obuf.data(), 1, n, out) != n) return Fail("write");
    total += n;
  }
  inflateEnd(&z);
  if (std::fclose(out) != 0) return Fail("write");
  std::fclose(in);
  if (crc != bestCrc || total != bestSize) return Fail("CRC or size mismatch");
  return 0;
}
