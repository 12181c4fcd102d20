#include "tools/publish/package_index.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/le_bytes.h"
#include "zip/entry_name.h"

namespace tovi::publish {

namespace {

class OpenSslSha256 : public updater::Sha256 {
 public:
  OpenSslSha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~OpenSslSha256() override { EVP_MD_CTX_free(ctx_); }
  void Update(const void* data, std::size_t size) override { EVP_DigestUpdate(ctx_, data, size); }
  std::optional<updater::Sha256Digest> Final() override {
    updater::Sha256Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &len);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool ReadAt(FILE* f, std::int64_t offset, void* out, std::size_t size) {
  return fseeko(f, offset, SEEK_SET) == 0 && fread(out, 1, size, f) == size;
}

}  // namespace

std::optional<updater::EntryIndex> IndexPackage(FILE* f, std::int64_t size, const updater::Sha256Digest& sha256,
                                                std::string& why, std::string& refusal) {
  // The end of central directory record: 22 bytes and a comment of up to 64 KiB.
  std::int64_t tailSize = std::min<std::int64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
  if (!ReadAt(f, size - tailSize, tail.data(), tail.size())) {
    why = "cannot be read";
    return std::nullopt;
  }
  std::int64_t eocd = -1;
  for (std::int64_t i = tailSize - 22; i >= 0; --i) {
    const unsigned char* p = tail.data() + i;
    if (Le32(p) == 0x06054b50 && i + 22 + Le16(p + 20) == tailSize) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) {
    why = "not a ZIP archive";
    return std::nullopt;
  }
  const unsigned char* e = tail.data() + eocd;
  std::uint32_t disk = Le16(e + 4), cdDisk = Le16(e + 6), onDisk = Le16(e + 8), count = Le16(e + 10);
  std::uint32_t cdSize = Le32(e + 12), cdOffset = Le32(e + 16);
  if (count == 0xFFFF || cdSize == 0xFFFFFFFFu || cdOffset == 0xFFFFFFFFu ||
      (eocd >= 20 && Le32(e - 20) == 0x07064b50)) {
    why = "a zip64 archive";
    return std::nullopt;
  }
  if (disk != 0 || cdDisk != 0 || onDisk != count ||
      std::int64_t{cdOffset} + cdSize > size - tailSize + eocd) {
    why = "its central directory is damaged or spans disks";
    return std::nullopt;
  }
  std::vector<unsigned char> cd(cdSize);
  if (!ReadAt(f, cdOffset, cd.data(), cd.size())) {
    why = "cannot be read";
    return std::nullopt;
  }

  // Every entry first against the extractor's own rules: a package the
  // installer refuses is never published, whatever else could be indexed.
  std::vector<updater::IndexEntry> entries;
  std::size_t pos = 0;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (pos + 46 > cd.size() || Le32(&cd[pos]) != 0x02014b50) {
      why = "its central directory is damaged";
      return std::nullopt;
    }
    const unsigned char* c = &cd[pos];
    std::uint32_t nameLen = Le16(c + 28), extraLen = Le16(c + 30), commentLen = Le16(c + 32);
    if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) {
      why = "its central directory is damaged";
      return std::nullopt;
    }
    updater::IndexEntry entry;
    entry.method = static_cast<int>(Le16(c + 10));
    entry.crc32 = Le32(c + 16);
    entry.compressedSize = Le32(c + 20);
    entry.size = Le32(c + 24);
    entry.headerOffset = Le32(c + 42);
    entry.name.assign(reinterpret_cast<const char*>(c + 46), nameLen);
    zip::EntryPath path = zip::ParseEntryName(entry.name);
    std::string extracted = zip::NameAsExtracted(entry.name, c + 46 + nameLen, extraLen);
    if (!path.Safe()) {
      refusal = "the installer refuses the entry name '" + entry.name + "' (" + path.refusal + ")";
    } else if (zip::IsSpecialFileEntry(c[5], Le32(c + 38))) {
      refusal = "the installer refuses '" + entry.name + "': a symbolic link or special file";
    } else if (extracted != entry.name) {
      refusal = "the installer reads the entry '" + entry.name + "' as '" + extracted +
                "' (its Unicode path field names another file)";
    } else if ((Le16(c + 8) & 1) && !path.isFolder) {
      refusal = "the installer refuses the encrypted entry '" + entry.name + "'";
    }
    if (!refusal.empty()) return std::nullopt;
    pos += 46 + nameLen + extraLen + commentLen;
    entries.push_back(std::move(entry));
  }

  updater::EntryIndex index;
  index.packageSize = size;
  index.packageSha256 = sha256;
  for (updater::IndexEntry& entry : entries) {
    if (entry.compressedSize == 0xFFFFFFFFu || entry.size == 0xFFFFFFFFu || entry.headerOffset == 0xFFFFFFFFu) {
      why = "a zip64 archive";
      return std::nullopt;
    }
    if (entry.method != 0 && entry.method != 8) {
      why = "an entry is neither stored nor deflated: " + entry.name;
      return std::nullopt;
    }
    unsigned char local[30];
    if (!ReadAt(f, entry.headerOffset, local, sizeof local) || Le32(local) != 0x04034b50) {
      why = "no local header for " + entry.name;
      return std::nullopt;
    }
    entry.dataOffset = entry.headerOffset + 30 + Le16(local + 26) + Le16(local + 28);
    if (entry.End() > size) {
      why = "an entry ends past the archive: " + entry.name;
      return std::nullopt;
    }
    // The agent's own decoder: what it cannot check on arrival is not indexed.
    updater::EntryDecoder decoder(entry, std::make_unique<OpenSslSha256>(), false);
    std::vector<char> buffer(1 << 20);
    std::int64_t at = entry.headerOffset, left = entry.End() - entry.headerOffset;
    std::string decodeWhy;
    while (left > 0) {
      std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
      if (!ReadAt(f, at, buffer.data(), take) || !decoder.Feed(buffer.data(), take, {}, decodeWhy)) {
        why = entry.name + ": " + (decodeWhy.empty() ? "cannot be read" : decodeWhy);
        return std::nullopt;
      }
      at += static_cast<std::int64_t>(take);
      left -= static_cast<std::int64_t>(take);
    }
    if (!decoder.Finish(decodeWhy)) {
      why = entry.name + ": " + decodeWhy;
      return std::nullopt;
    }
    entry.sha256 = decoder.Digest();
    index.entries.push_back(std::move(entry));
  }
  std::sort(index.entries.begin(), index.entries.end(),
            [](const updater::IndexEntry& a, const updater::IndexEntry& b) { return a.headerOffset < b.headerOffset; });
  return index;
}

}  // namespace tovi::publish
