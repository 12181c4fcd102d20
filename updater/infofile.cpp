#include "updater/infofile.h"

#include <algorithm>
#include <cstdio>

namespace tovi::updater {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decimal 1..max, no sign or leading zero.
std::optional<std::int64_t> ParseSize(std::string_view s, std::int64_t max) {
  if (s.empty() || s.size() > 13 || s[0] == '0') return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

class Parser {
 public:
  Parser(std::string_view bytes, const HttpsUrl& infoUrl) : bytes_(bytes), infoUrl_(infoUrl) {}

  InfoFileResult Run() {
    InfoFileResult result;
    if (bytes_.size() > kMaxInfoFileSize) return Refuse(0, "the file is larger than 64 KiB");
    if (bytes_.find('\0') != std::string_view::npos) return Refuse(0, "the file holds a NUL byte");
    if (bytes_.find('\r') != std::string_view::npos) return Refuse(0, "the file holds a CR (lines end in LF only)");
    if (!IsValidUtf8(bytes_)) return Refuse(0, "the file is not valid UTF-8");
    if (bytes_.empty() || bytes_.back() != '\n') return Refuse(0, "the file does not end in a line break");

    InfoFile file;
    // Keys in their order; package and notes may repeat.
    enum Stage { kStart, kFormat, kKey, kFor, kPublished, kExpires, kVersion, kDowngrade, kRuntime, kRollout, kPause, kServed, kMethod, kPackage, kNotes, kSignature };
    Stage stage = kStart;
    std::size_t pos = 0;
    int line = 0;
    bool firstNote = true;
    while (pos < bytes_.size()) {
      ++line;
      std::size_t eol = bytes_.find('\n', pos);
      std::string_view text = bytes_.substr(pos, eol - pos);
      std::size_t lineStart = pos;
      pos = eol + 1;

      if (stage == kSignature) return Refuse(line, "nothing may follow the signature");
      std::size_t sep = text.find(": ");
      if (sep == std::string_view::npos || sep == 0) return Refuse(line, "not a \"key: value\" line");
      std::string_view key = text.substr(0, sep);
      std::string_view value = text.substr(sep + 2);

      if (stage == kStart && key != "tovi-inf") return Refuse(line, "the first line must be \"tovi-inf: 1\"");
      if (key == "tovi-inf") {
        if (stage != kStart) return Refuse(line, "tovi-inf must be the first line");
        if (value == "2") {
          file.format = 2;
        } else if (value != "1") {
          return Refuse(line, "unknown format version (this agent reads 1 and 2)");
        }
        stage = kFormat;
      } else if (key == "key" || key == "for" || key == "published" || key == "expires") {
        std::string why;
        if (!ParseStampLine(key, value, stage, file, why)) return Refuse(line, why);
      } else if (key == "version") {
        if (stage != (file.format == 2 ? kExpires : kFormat)) return Refuse(line, "version out of order");
        auto v = ParseVersion(value);
        if (!v) return Refuse(line, "the version is not a version (1 to 4 dot-separated numbers)");
        file.version = *v;
        file.versionText = std::string(value);
        stage = kVersion;
      } else if (key == "downgrade") {
        if (stage != kVersion || file.format != 2) return Refuse(line, "downgrade out of order (it follows version)");
        auto from = ParseVersion(value);
        if (!from) return Refuse(line, "the downgrade is not a version (1 to 4 dot-separated numbers)");
        if (CompareVersions(*from, file.version) <= 0) return Refuse(line, "a downgrade must come from a higher version");
        file.downgradeFrom = *from;
        file.downgradeText = std::string(value);
        stage = kDowngrade;
      } else if (key == "runtime") {
        if ((stage != kVersion && stage != kDowngrade) || file.format != 2) {
          return Refuse(line, "runtime out of order (it follows version and downgrade)");
        }
        auto minimum = ParseVersion(value);
        if (!minimum) return Refuse(line, "the runtime is not a version (1 to 4 dot-separated numbers)");
        file.runtimeMinimum = *minimum;
        file.runtimeMinimumText = std::string(value);
        stage = kRuntime;
      } else if (key == "rollout" || key == "pause") {
        std::string why;
        if (!ParseRolloutLine(key, value, stage, file, why)) return Refuse(line, why);
      } else if (key == "release") {
        std::string why;
        if (!ParseServedLine(value, stage, file, why)) return Refuse(line, why);
      } else if (key == "method") {
        if (stage != kVersion && stage != kDowngrade && stage != kRuntime && stage != kRollout && stage != kPause &&
            stage != kServed)
          return Refuse(line, "method out of order");
        if (value == "download-only") {
          file.method = UpgradeMethod::DownloadOnly;
        } else if (value == "external-setup") {
          file.method = UpgradeMethod::ExternalSetup;
        } else if (value == "self-upgrade") {
          file.method = UpgradeMethod::SelfUpgrade;
        } else {
          return Refuse(line, "unknown method");
        }
        stage = kMethod;
      } else if (key == "package") {
        if (stage != kMethod && stage != kPackage) return Refuse(line, "package out of order");
        if (file.packages.size() == kMaxPackages) return Refuse(line, "more than 16 packages");
        std::string why;
        if (!ParsePackage(value, file, why)) return Refuse(line, why);
        stage = kPackage;
      } else if (key == "index") {
        if (stage != kPackage) return Refuse(line, "index out of order (it follows its package line)");
        std::string why;
        if (!ParseIndexLine(value, file.packages.back(), why)) return Refuse(line, why);
      } else if (key == "notes") {
        if (stage != kPackage && stage != kNotes) return Refuse(line, "notes out of order");
        if (!firstNote) file.notes += '\n';
        file.notes += value;
        firstNote = false;
        stage = kNotes;
      } else if (key == "signature") {
        if (stage != kPackage && stage != kNotes) return Refuse(line, "signature out of order");
        if (value.size() != 128 || !LowerHex(value) || !DecodeHex(value, file.signature)) {
          return Refuse(line, "the signature is not 128 lower-case hex digits");
        }
        if (!IsCanonicalP256Signature(file.signature)) {
          return Refuse(line, "the signature's r or s is zero, not below the group order, or not the low S");
        }
        file.signedLength = lineStart;
        stage = kSignature;
      } else {
        return Refuse(line, "unknown key");
      }
    }
    if (stage != kSignature) return Refuse(line, "the file is not signed (no signature line at the end)");
    result.file = std::move(file);
    return result;
  }

 private:
  static InfoFileResult Refuse(int line, std::string_view why) {
    InfoFileResult r;
    r.error = line > 0 ? "line " + std::to_string(line) + ": " + std::string(why) : std::string(why);
    return r;
  }

  // The lines of format 2 between tovi-inf and version, each once, in order.
  template <typename Stage>
  static bool ParseStampLine(std::string_view key, std::string_view value, Stage& stage, InfoFile& file,
                             std::string& why) {
    const Stage before = key == "key" ? Stage::kFormat
                         : key == "for" ? Stage::kKey
                         : key == "published" ? Stage::kFor
                                              : Stage::kPublished;
    if (file.format != 2 || stage != before) {
      why = std::string(key) + " out of order";
      return false;
    }
    if (key == "key") {
      if (value.size() != 16 || !LowerHex(value) || !DecodeHex(value, file.keyId)) {
        why = "the key id is not 16 lower-case hex digits";
        return false;
      }
      stage = Stage::kKey;
    } else if (key == "for") {
      std::size_t space = value.find(' ');
      if (space == std::string_view::npos || !IsReleaseName(value.substr(0, space)) ||
          !IsReleaseName(value.substr(space + 1))) {
        why = "a for line is \"PRODUCT PACKAGE\" (a-z 0-9 . _ -)";
        return false;
      }
      file.forProduct = std::string(value.substr(0, space));
      file.forPackage = std::string(value.substr(space + 1));
      stage = Stage::kFor;
    } else {
      auto t = ParseUtcTime(value);
      if (!t) {
        why = std::string(key) + " is not a UTC time like 2026-12-17T14:05:00Z";
        return false;
      }
      if (key == "published") {
        file.published = *t;
        file.publishedText = std::string(value);
        stage = Stage::kPublished;
      } else {
        if (*t <= file.published) {
          why = "expires is not after published";
          return false;
        }
        file.expires = *t;
        file.expiresText = std::string(value);
        stage = Stage::kExpires;
      }
    }
    return true;
  }

  // After version (and downgrade): the rollout, then its pause, each once.
  template <typename Stage>
  static bool ParseRolloutLine(std::string_view key, std::string_view value, Stage& stage, InfoFile& file,
                               std::string& why) {
    if (key == "rollout") {
      if (file.format != 2 || (stage != Stage::kVersion && stage != Stage::kDowngrade && stage != Stage::kRuntime)) {
        why = "rollout out of order (it follows version, downgrade and runtime)";
        return false;
      }
      std::string rolloutWhy;
      file.rollout = rollout::ParseRollout(value, &rolloutWhy);
      if (!file.rollout) {
        why = "the rollout is refused: " + rolloutWhy;
        return false;
      }
      file.rolloutText = std::string(value);
      stage = Stage::kRollout;
      return true;
    }
    if (stage != Stage::kRollout) {
      why = "pause out of order (it follows a rollout line)";
      return false;
    }
    auto t = ParseUtcTime(value);
    if (!t) {
      why = "pause is not a UTC time like 2026-12-17T14:05:00Z";
      return false;
    }
    file.rollout->pausedAt = *t;
    file.pauseText = std::string(value);
    stage = Stage::kPause;
    return true;
  }

  // Before method, after the rollout lines: versions, newest first, each once.
  template <typename Stage>
  static bool ParseServedLine(std::string_view value, Stage& stage, InfoFile& file, std::string& why) {
    if (file.format != 2 || stage < Stage::kVersion || stage > Stage::kServed) {
      why = "release out of order (it follows version, downgrade, runtime and the rollout lines)";
      return false;
    }
    auto v = ParseVersion(value);
    if (!v) {
      why = "a release line names a version (1 to 4 dot-separated numbers)";
      return false;
    }
    if (!file.servedReleases.empty() && CompareVersions(*ParseVersion(file.servedReleases.back()), *v) <= 0) {
      why = "release lines go from the newest version down, each once";
      return false;
    }
    if (file.servedReleases.size() == kMaxServedReleases) {
      why = "more than 64 release lines";
      return false;
    }
    file.servedReleases.emplace_back(value);
    stage = Stage::kServed;
    return true;
  }

  bool ParsePackage(std::string_view value, InfoFile& file, std::string& why) {
    std::size_t s1 = value.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : value.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || value.find(' ', s2 + 1) != std::string_view::npos) {
      why = "a package line is \"ADDRESS SIZE SHA256\"";
      return false;
    }
    PackageEntry entry;
    std::string urlWhy;
    auto url = ParseHttpsUrl(value.substr(0, s1), true, &urlWhy);
    if (!url) {
      why = "package address refused: " + urlWhy;
      return false;
    }
    if (!url->SameServer(infoUrl_)) {
      why = "package address refused: not on the server of the information file (" + infoUrl_.Authority() + ")";
      return false;
    }
    entry.fileName = LastSegment(url->path);
    if (!IsPlainFileName(entry.fileName)) {
      why = "package address refused: its last segment is not a plain file name";
      return false;
    }
    for (const PackageEntry& other : file.packages) {
      if (AsciiLowerEq(other.fileName, entry.fileName)) {
        why = "two packages have the same file name";
        return false;
      }
    }
    auto size = ParseSize(value.substr(s1 + 1, s2 - s1 - 1), kMaxPackageSize);
    if (!size) {
      why = "the package size is not a number from 1 to 2^40";
      return false;
    }
    std::string_view hash = value.substr(s2 + 1);
    if (hash.size() != 64 || !LowerHex(hash) || !DecodeHex(hash, entry.sha256)) {
      why = "the package SHA-256 is not 64 lower-case hex digits";
      return false;
    }
    entry.url = std::move(*url);
    entry.size = *size;
    file.packages.push_back(std::move(entry));
    return true;
  }

  // The package line just before names the package it describes.
  static bool ParseIndexLine(std::string_view value, PackageEntry& package, std::string& why) {
    if (package.index) {
      why = "a package has one index line at most";
      return false;
    }
    std::size_t s1 = value.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : value.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || value.find(' ', s2 + 1) != std::string_view::npos) {
      why = "an index line is \"ADDRESS SIZE SHA256\"";
      return false;
    }
    PackageIndexRef index;
    std::string urlWhy;
    auto url = ParseHttpsUrl(value.substr(0, s1), true, &urlWhy);
    if (!url || !url->SameServer(package.url) || url->path != package.url.path + ".idx") {
      why = "the index address is not the package's address with \".idx\" appended";
      return false;
    }
    auto size = ParseSize(value.substr(s1 + 1, s2 - s1 - 1), 32 * 1024 * 1024);
    if (!size) {
      why = "the index size is not a number from 1 to 32 MiB";
      return false;
    }
    std::string_view hash = value.substr(s2 + 1);
    if (hash.size() != 64 || !LowerHex(hash) || !DecodeHex(hash, index.sha256)) {
      why = "the index SHA-256 is not 64 lower-case hex digits";
      return false;
    }
    index.url = std::move(*url);
    index.size = *size;
    package.index = std::move(index);
    return true;
  }

  static bool AsciiLowerEq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  std::string_view bytes_;
  const HttpsUrl& infoUrl_;
};

}  // namespace

InfoFileResult ParseInfoFile(std::string_view bytes, const HttpsUrl& infoUrl) { return Parser(bytes, infoUrl).Run(); }

namespace {

// Big-endian 32-byte comparison: a < b.
bool Less(const std::uint8_t* a, const std::uint8_t* b) {
  return std::lexicographical_compare(a, a + 32, b, b + 32);
}

bool IsZero(const std::uint8_t* a) {
  return std::all_of(a, a + 32, [](std::uint8_t v) { return v == 0; });
}

}  // namespace

bool IsCanonicalP256Signature(const P256Signature& signature) {
  static const std::uint8_t kHalfOrder[32] = {  // floor(n / 2)
      0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b, 0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};
  static const std::uint8_t kOrder[32] = {
      0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  return !IsZero(r) && Less(r, kOrder) && !IsZero(s) && !Less(kHalfOrder, s);
}

bool DecodeHex(std::string_view hex, std::uint8_t* out, std::size_t size) {
  if (hex.size() != size * 2) return false;
  for (std::size_t i = 0; i < size; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string EncodeHex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace tovi::updater

namespace tovi::updater {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> ParseUtcTime(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') {
    return std::nullopt;
  }
  unsigned y, mo, d, h, mi, s;
  if (!Digits(t, 0, 4, y) || !Digits(t, 5, 2, mo) || !Digits(t, 8, 2, d) || !Digits(t, 11, 2, h) ||
      !Digits(t, 14, 2, mi) || !Digits(t, 17, 2, s)) {
    return std::nullopt;
  }
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::string FormatUtcTime(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t rest = seconds - days * 86400;
  // Civil from days (the inverse of DaysFromCivil).
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return text;
}

bool IsReleaseName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string PackageForInfoFile(std::string_view fileName) {
  std::string stem(fileName.substr(0, fileName.rfind('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The names the program's own agents fetch.
  if (stem == "tovi") return "browser";
  if (stem == "tovi_bin") return "runtime";
  if (stem == "tovisetup") return "setup";
  if (stem == "tovi_reports_upgrade") return "reports";
  return stem;
}

}  // namespace tovi::updater
