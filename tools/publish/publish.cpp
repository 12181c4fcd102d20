// tovi-publish: the distribution server's admin tool.
//
//   tovi-publish keygen DIR
//   tovi-publish publish --key KEY --base-url https://HOST[:PORT]/PATH
//                --version V [--notes FILE] [--method METHOD]
//                [--for "PRODUCT PACKAGE"] [--expires-days N] [--per-release]
//                PACKAGE... --out INFOFILE
//   tovi-publish renew --key KEY [--expires-days N] [--for ...] INFOFILE
//
// `publish` writes the signed information file (docs/information-file.md) for
// packages the admin then places at BASE-URL/<file name>. It checks every
// value against the rules the update agent applies, so a file it writes is one
// the agent accepts. With --per-release it also lays the release out in a
// folder of its own beside INFOFILE (VERSION/), which never changes once
// written, and names the packages there. `renew` stamps a published file
// again (a new publication time and expiry, signed with KEY) and leaves its
// packages as they are.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/publish/package_index.h"
#include "updater/entry_index.h"
#include "updater/infofile.h"
#include "updater/url.h"
#include "updater/version.h"

namespace {

constexpr size_t kMaxInfoFile = 64 * 1024;
constexpr size_t kMaxPackages = 16;
constexpr uint64_t kMaxPackageSize = uint64_t{1} << 40;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct EcdsaSigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
struct FileClose { void operator()(FILE* f) const { fclose(f); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using File = std::unique_ptr<FILE, FileClose>;

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A command's options: `--name VALUE` for the names in `valued` (the last
// one given counts), a bare `--name` for those in `flags`, and the other
// arguments in their order. Any other argument starting with '-' is refused.
class Options {
 public:
  Options(const std::vector<std::string>& args, const std::vector<std::string>& valued,
          const std::vector<std::string>& flags = {}) {
    auto known = [](const std::vector<std::string>& names, const std::string& a) {
      for (const std::string& n : names)
        if (n == a) return true;
      return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.size() < 2 || a[0] != '-') {
        rest_.push_back(a);
      } else if (known(valued, a)) {
        if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
        values_[a] = args[++i];
      } else if (known(flags, a)) {
        values_[a] = a;
      } else {
        throw UsageError("unknown option " + a);
      }
    }
  }
  // Empty when not given.
  std::string operator[](const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> rest_;
};

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// 1 to 4 dot-separated numbers of 0..999999999, written without leading zeros
// so that no two spellings name the same version.
void CheckVersion(const std::string& v) {
  size_t parts = 0, start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!IsDigits(part) || part.size() > 9 || (part.size() > 1 && part[0] == '0'))
      throw UsageError("--version '" + v + "' is not a version (1 to 4 dot-separated numbers, e.g. 1.0.3)");
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts > 4) throw UsageError("--version '" + v + "' has more than 4 parts");
}

bool IsPlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-' || c == '+' || c == '~';
}

// A URL path segment that needs no escaping.
bool IsPlainSegment(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!IsPlainChar(c)) return false;
  return true;
}

// The name a package is saved under on Windows: a plain segment that is also
// a plain Windows file name (no device name, no trailing dot, no dot file).
void CheckPackageName(const std::string& name) {
  std::string why;
  if (!IsPlainSegment(name))
    why = "use only letters, digits and . _ - + ~";
  else if (name.size() > 200)
    why = "longer than 200 characters";
  else if (name.front() == '.' || name.back() == '.')
    why = "begins or ends with a dot";
  else {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* d : devices)
      if (stem == d) why = "a Windows device name";
    if ((stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '0' && stem[3] <= '9'))
      why = "a Windows device name";
  }
  if (!why.empty()) throw UsageError("package file name '" + name + "' cannot be published: " + why);
}

// https://host[:port][/segment...] without a trailing slash.
std::string CheckBaseUrl(std::string url) {
  const std::string scheme = "https://";
  auto bad = [&](const std::string& why) {
    return UsageError("--base-url '" + url + "': " + why);
  };
  if (url.compare(0, scheme.size(), scheme) != 0) throw bad("must start with https://");
  while (url.size() > scheme.size() && url.back() == '/') url.pop_back();
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  std::string host = authority, port;
  if (size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!IsDigits(port) || port.size() > 5 || std::stoul(port) < 1 || std::stoul(port) > 65535)
      throw bad("bad port");
  }
  if (host.empty() || host.front() == '-' || host.front() == '.' || host.back() == '.' || host.back() == '-')
    throw bad("bad host name");
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      throw bad("bad host name");
  size_t start = 0;
  while (!path.empty()) {
    size_t next = path.find('/', start);
    std::string seg = path.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (!IsPlainSegment(seg))
      throw bad("path segment '" + seg + "' is not plain (letters, digits, . _ - + ~; no . or ..)");
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return url;
}

// Valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

std::string ReadFile(const std::string& path, size_t limit) {
  File f(fopen(path.c_str(), "rb"));
  if (!f) throw Failure("cannot read " + path + ": " + strerror(errno));
  std::string data;
  char buf[8192];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f.get())) > 0) {
    data.append(buf, got);
    if (data.size() > limit) throw Failure(path + " is larger than " + std::to_string(limit) + " bytes");
  }
  if (ferror(f.get())) throw Failure("cannot read " + path + ": " + strerror(errno));
  return data;
}

// Release notes as lines: LF or CRLF endings (an editor on Windows writes
// CRLF), the final line ending optional.
std::vector<std::string> ReadNotes(const std::string& path) {
  std::string text = ReadFile(path, kMaxInfoFile);
  if (text.find('\0') != std::string::npos) throw Failure(path + ": the notes contain a NUL byte");
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (!IsUtf8(text)) throw Failure(path + ": the notes are not UTF-8");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\r') != std::string::npos) throw Failure(path + ": the notes contain a lone CR");
    lines.push_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

struct Package {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

Package HashPackage(const std::string& path) {
  Package p;
  p.name = BaseName(path);
  CheckPackageName(p.name);
  File f(fopen(path.c_str(), "rb"));
  if (!f) throw Failure("cannot read package " + path + ": " + strerror(errno));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Failure(OpenSslError());
  std::vector<unsigned char> buf(1 << 20);
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
    p.size += got;
  }
  if (ferror(f.get())) throw Failure("cannot read package " + path + ": " + strerror(errno));
  if (p.size == 0) throw Failure("package " + path + " is empty");
  if (p.size > kMaxPackageSize) throw Failure("package " + path + " is larger than 1 TiB");
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  p.sha256 = Hex(md, len);
  return p;
}

Pkey ReadPrivateKey(const std::string& path) {
  File f(fopen(path.c_str(), "rb"));
  if (!f) throw Failure("cannot read key " + path + ": " + strerror(errno));
  Pkey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key) throw Failure(path + " is not a PEM private key: " + OpenSslError());
  char group[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 ||
      std::string(group) != "prime256v1")
    throw Failure(path + " is not an ECDSA P-256 key");
  return key;
}

// X||Y of the public point, 64 bytes.
std::string PublicKeyBytes(EVP_PKEY* key) {
  unsigned char point[65];
  size_t len = 0;
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1 ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1 ||
      len != 65 || point[0] != 4)
    throw Failure("cannot read the public key: " + OpenSslError());
  return std::string(reinterpret_cast<const char*>(point + 1), 64);
}

std::string PublicKeyHex(EVP_PKEY* key) {
  std::string xy = PublicKeyBytes(key);
  return Hex(reinterpret_cast<const unsigned char*>(xy.data()), xy.size());
}

// ECDSA P-256 over SHA-256 of `data`, as raw r||s in hex; checked against the
// key before it is returned.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  MdCtx ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw Failure("signing failed: " + OpenSslError());
  std::vector<unsigned char> der(der_len);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw Failure("signing failed: " + OpenSslError());
  der.resize(der_len);

  MdCtx check(EVP_MD_CTX_new());
  if (!check || EVP_DigestVerifyInit(check.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerify(check.get(), der.data(), der.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw Failure("the signature does not verify: " + OpenSslError());

  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) throw Failure("signing failed: " + OpenSslError());
  // The low S of the two that verify: the agent accepts only that one.
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* s = BN_dup(ECDSA_SIG_get0_s(sig.get()));
  BIGNUM* twice = BN_new();
  BN_lshift1(twice, s);
  if (BN_cmp(twice, order) > 0) BN_sub(s, order, s);
  unsigned char raw[64];
  bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) == 32 && BN_bn2binpad(s, raw + 32, 32) == 32;
  BN_free(order);
  BN_free(s);
  BN_free(twice);
  if (!fits) throw Failure("signing failed: r or s longer than 32 bytes");
  return Hex(raw, 64);
}

// Writes `data` to a temporary file beside `path` and moves it over `path`
// only once it is complete: a reader never sees half a file.
void WriteAtomically(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = DirName(path) + "/." + BaseName(path) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw Failure("cannot write " + path + ": " + strerror(errno));
  size_t done = 0;
  bool ok = fchmod(fd, mode) == 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(name.data(), path.c_str()) == 0) return;
  saved = errno ? errno : saved;
  unlink(name.data());
  throw Failure("cannot write " + path + ": " + strerror(saved));
}

// Copies a package into a release's folder under its own name, through a
// temporary name, so the name never shows part of it. A file already there
// must be the same bytes: a published release never changes under a client.
// Returns false for one already in place.
bool CheckPlace(const std::string& from, const Package& p, const std::string& dir) {
  std::string to = dir + "/" + p.name;
  struct stat a {}, b {};
  if (stat(to.c_str(), &b) != 0) {
    if (errno == ENOENT) return true;
    throw Failure("cannot read " + to + ": " + strerror(errno));
  }
  if (stat(from.c_str(), &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return false;
  Package there = HashPackage(to);
  if (there.size != p.size || there.sha256 != p.sha256)
    throw Failure(to + " exists with other bytes; a published release is never changed (publish another version)");
  return false;
}

void CopyInto(const std::string& from, const std::string& to) {
  File in(fopen(from.c_str(), "rb"));
  if (!in) throw Failure("cannot read package " + from + ": " + strerror(errno));
  std::string tmp = DirName(to) + "/." + BaseName(to) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw Failure("cannot write " + to + ": " + strerror(errno));
  bool ok = fchmod(fd, 0644) == 0;
  std::vector<char> buf(1 << 20);
  size_t got;
  while (ok && (got = fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    size_t done = 0;
    while (ok && done < got) {
      ssize_t n = write(fd, buf.data() + done, got - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ok = ok && !ferror(in.get()) && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(name.data(), to.c_str()) == 0) return;
  saved = errno ? errno : saved;
  unlink(name.data());
  throw Failure("cannot write " + to + ": " + strerror(saved));
}

struct IndexFile {
  std::string path;
  std::string text;
};

// The entry index of a ZIP package, to be written in `dir` (the folder
// served at base_url), and its `index:` line; none (and a note) for a
// package that cannot be indexed.
std::string IndexLine(const std::string& package_path, const Package& p, const std::string& base_url,
                      const std::string& dir, std::vector<IndexFile>& files) {
  tovi::updater::Sha256Digest digest{};
  tovi::updater::DecodeHex(p.sha256, digest);
  std::string why;
  auto index = tovi::publish::IndexPackage(package_path, static_cast<std::int64_t>(p.size), digest, why);
  if (!index) {
    printf("%s: no entry index (%s); upgrades fetch it whole\n", p.name.c_str(), why.c_str());
    return {};
  }
  std::string text = tovi::updater::FormatEntryIndex(*index);
  tovi::updater::EntryIndexResult agent = tovi::updater::ParseEntryIndex(text);
  if (!agent.index) throw Failure("the update agent would refuse the entry index of " + p.name + ": " + agent.error);
  std::string name = tovi::updater::IndexFileNameFor(p.name);
  files.push_back({dir + "/" + name, text});
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return "index: " + base_url + "/" + name + " " + std::to_string(text.size()) + " " + Hex(md, len) + "\n";
}

constexpr long kDefaultExpiryDays = 180;

// The first 8 bytes of SHA-256 over X||Y: the id an information file names
// its key by.
std::string KeyIdHex(EVP_PKEY* key) {
  std::string xy = PublicKeyBytes(key);
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_Digest(xy.data(), xy.size(), md, &len, EVP_sha256(), nullptr) != 1) throw Failure(OpenSslError());
  return Hex(md, 8);
}

// When a file is published and until when it holds.
struct Stamp {
  int64_t published = 0, expires = 0;
};

Stamp MakeStamp(const std::string& publishedText, const std::string& days) {
  Stamp st;
  if (publishedText.empty()) {
    st.published = static_cast<int64_t>(time(nullptr));
  } else {
    auto t = tovi::updater::ParseUtcTime(publishedText);
    if (!t) throw UsageError("--published '" + publishedText + "' is not a UTC time like 2026-12-17T14:05:00Z");
    st.published = *t;
  }
  long n = kDefaultExpiryDays;
  if (!days.empty()) {
    if (!IsDigits(days) || days.size() > 4 || (n = std::stol(days)) < 1 || n > 3650)
      throw UsageError("--expires-days must be a number of days from 1 to 3650");
  }
  st.expires = st.published + n * 86400;
  return st;
}

std::string CheckFor(const std::string& forText) {
  size_t space = forText.find(' ');
  if (space == std::string::npos || !tovi::updater::IsReleaseName(forText.substr(0, space)) ||
      !tovi::updater::IsReleaseName(forText.substr(space + 1)))
    throw UsageError("--for '" + forText + "' is not \"PRODUCT PACKAGE\" (a-z 0-9 . _ -)");
  return forText;
}

// What the agent that fetches a file of this name expects it to be for.
std::string ForOfFileName(const std::string& path) {
  return std::string(tovi::updater::kProductName) + " " + tovi::updater::PackageForInfoFile(BaseName(path));
}

// The lines of format 2 between tovi-inf and version.
std::string StampLines(EVP_PKEY* key, const std::string& forText, const Stamp& st) {
  return "key: " + KeyIdHex(key) + "\nfor: " + forText + "\npublished: " + tovi::updater::FormatUtcTime(st.published) +
         "\nexpires: " + tovi::updater::FormatUtcTime(st.expires) + "\n";
}

// Signs `text`, checks the result with the agent's own parser as a file
// fetched from `infoUrl` would be, runs `place` (what the file names must be
// there before it), and writes it under `out` in one rename.
void SignCheckWrite(EVP_PKEY* key, std::string text, const std::string& infoUrl, const std::string& out,
                    const std::vector<IndexFile>& indexes = {}, const std::function<void()>& place = {}) {
  text += "signature: " + Sign(key, text) + "\n";
  if (text.size() > kMaxInfoFile) throw Failure("the information file would exceed 64 KiB (shorten the notes)");
  std::string why;
  auto where = tovi::updater::ParseHttpsUrl(infoUrl, false, &why);
  if (!where) throw UsageError("'" + infoUrl + "': the agent refuses it: " + why);
  tovi::updater::InfoFileResult agent = tovi::updater::ParseInfoFile(text, *where);
  if (!agent.file) throw Failure("the update agent would refuse this information file: " + agent.error);
  if (place) place();
  // The indexes first: the information file never names one not there.
  for (const IndexFile& index : indexes) WriteAtomically(index.path, index.text, 0644);
  WriteAtomically(out, text, 0644);
}

void PrintStamp(const std::string& out, const std::string& forText, const Stamp& st) {
  printf("%s: for %s, published %s, expires %s\n", out.c_str(), forText.c_str(),
         tovi::updater::FormatUtcTime(st.published).c_str(), tovi::updater::FormatUtcTime(st.expires).c_str());
}

// A version lower than the file it replaces is most often a mistake; a
// deliberate rollback is published this way all the same.
void WarnIfLower(const std::string& out, const std::string& version) {
  File f(fopen(out.c_str(), "rb"));
  if (!f) return;
  std::string old;
  char buf[4096];
  size_t got;
  while (old.size() <= kMaxInfoFile && (got = fread(buf, 1, sizeof buf, f.get())) > 0) old.append(buf, got);
  size_t at = old.find("\nversion: ");
  if (at == std::string::npos) return;
  at += 10;
  std::string previous = old.substr(at, old.find('\n', at) - at);
  auto before = tovi::updater::ParseVersion(std::string_view(previous));
  auto now = tovi::updater::ParseVersion(std::string_view(version));
  if (before && now && tovi::updater::CompareVersions(*now, *before) < 0)
    fprintf(stderr, "tovi-publish: warning: version %s is lower than %s in the file it replaces (%s)\n",
            version.c_str(), previous.c_str(), out.c_str());
}

int Keygen(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("keygen takes one folder");
  const std::string& dir = args[0];
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Failure("cannot create " + dir + ": " + strerror(errno));
  std::string key_path = dir + "/key.pem", pub_path = dir + "/pub.hex";
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw Failure("key generation failed: " + OpenSslError());
  std::string pub = PublicKeyHex(key.get());

  // O_EXCL: an existing key is never overwritten; losing it would orphan
  // every program built with its public half.
  int fd = open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    throw Failure(errno == EEXIST ? key_path + " exists; not overwriting a key" : "cannot create " + key_path + ": " + strerror(errno));
  FILE* f = fdopen(fd, "wb");
  bool ok = f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = (f ? fclose(f) == 0 : (close(fd), false)) && ok;
  try {
    if (!ok) throw Failure("cannot write " + key_path);
    WriteAtomically(pub_path, pub + "\n", 0644);
  } catch (...) {
    unlink(key_path.c_str());
    throw;
  }
  printf("%s: private key (keep it secret)\n%s: public key %s\n", key_path.c_str(), pub_path.c_str(), pub.c_str());
  return 0;
}

int Publish(const std::vector<std::string>& args) {
  const Options o(args,
                  {"--key", "--base-url", "--version", "--notes", "--method", "--out", "--for", "--expires-days",
                   "--published"},
                  {"--per-release"});
  std::string key_path = o["--key"], base_url = o["--base-url"], version = o["--version"], out = o["--out"];
  std::string method = o.Has("--method") ? o["--method"] : "download-only";
  std::string for_text = o["--for"];
  const std::vector<std::string>& packages = o.Rest();
  if (key_path.empty() || base_url.empty() || version.empty() || out.empty())
    throw UsageError("publish needs --key, --base-url, --version and --out");
  if (packages.empty()) throw UsageError("publish needs at least one package");
  if (packages.size() > kMaxPackages) throw UsageError("at most 16 packages");
  if (method != "download-only" && method != "external-setup" && method != "self-upgrade")
    throw UsageError("--method must be download-only, external-setup or self-upgrade");
  CheckVersion(version);
  base_url = CheckBaseUrl(base_url);
  for_text = CheckFor(for_text.empty() ? ForOfFileName(out) : for_text);
  Stamp stamp = MakeStamp(o["--published"], o["--expires-days"]);

  Pkey key = ReadPrivateKey(key_path);
  std::vector<std::string> notes;
  if (o.Has("--notes")) notes = ReadNotes(o["--notes"]);
  // Where the packages are served from: the information file's folder, or
  // with --per-release a folder of the release's own below it.
  std::string dir = DirName(out), packages_url = base_url;
  if (o.Has("--per-release")) {
    dir += "/" + version;
    packages_url += "/" + version;
  }

  std::string text = "tovi-inf: 2\n" + StampLines(key.get(), for_text, stamp) + "version: " + version + "\nmethod: " +
                     method + "\n";
  std::vector<std::string> names;
  std::vector<IndexFile> indexes;
  std::vector<std::pair<std::string, std::string>> copies;  // from, to
  for (const std::string& path : packages) {
    Package p = HashPackage(path);
    for (const std::string& n : names)
      if (n == p.name) throw UsageError("two packages named " + p.name);
    names.push_back(p.name);
    if (o.Has("--per-release") && CheckPlace(path, p, dir)) copies.push_back({path, dir + "/" + p.name});
    text += "package: " + packages_url + "/" + p.name + " " + std::to_string(p.size) + " " + p.sha256 + "\n";
    text += IndexLine(path, p, packages_url, dir, indexes);
  }
  for (const std::string& line : notes) text += "notes: " + line + "\n";
  WarnIfLower(out, version);
  // Only what the agent accepts, judged by its own parser and rules, from
  // an information file on the packages' server.
  // The release's folder and packages, then its indexes, then the file that
  // names them.
  SignCheckWrite(key.get(), text, base_url + "/tovi.inf", out, indexes, [&] {
    if (o.Has("--per-release") && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      throw Failure("cannot create " + dir + ": " + strerror(errno));
    for (const auto& [from, to] : copies) CopyInto(from, to);
  });
  printf("%s: version %s, %zu package(s), signed with %s (key %s)\n", out.c_str(), version.c_str(), packages.size(),
         PublicKeyHex(key.get()).c_str(), KeyIdHex(key.get()).c_str());
  PrintStamp(out, for_text, stamp);
  return 0;
}

// A new publication time and expiry for a published file, and its signature
// again; everything from its version line to its signature stays byte for
// byte. A format 1 file becomes format 2.
int Renew(const std::vector<std::string>& args) {
  const Options o(args, {"--key", "--for", "--expires-days", "--published"});
  if (o.Rest().size() > 1) throw UsageError("renew takes one information file");
  std::string key_path = o["--key"], for_text = o["--for"];
  std::string path = o.Rest().empty() ? std::string() : o.Rest().front();
  if (key_path.empty() || path.empty()) throw UsageError("renew needs --key and an information file");
  std::string old = ReadFile(path, kMaxInfoFile);
  // Its own server, from its first package: what the agent judges it against.
  size_t pkg = old.find("\npackage: https://");
  if (pkg == std::string::npos) throw Failure(path + " is not an information file (no package line)");
  size_t host = pkg + std::strlen("\npackage: https://");
  std::string infoUrl = "https://" + old.substr(host, old.find_first_of("/ \n", host) - host) + "/tovi.inf";
  std::string why;
  auto where = tovi::updater::ParseHttpsUrl(infoUrl, false, &why);
  if (!where) throw Failure(path + ": its packages' server is refused: " + why);
  tovi::updater::InfoFileResult current = tovi::updater::ParseInfoFile(old, *where);
  if (!current.file) throw Failure(path + " is refused by the update agent: " + current.error);
  if (for_text.empty()) {
    for_text = current.file->format >= 2 ? current.file->forProduct + " " + current.file->forPackage
                                         : ForOfFileName(path);
  }
  for_text = CheckFor(for_text);
  Stamp stamp = MakeStamp(o["--published"], o["--expires-days"]);
  if (current.file->format >= 2 && stamp.published < current.file->published)
    throw UsageError("the new publication time is before the file's own (" + current.file->publishedText + ")");

  Pkey key = ReadPrivateKey(key_path);
  size_t body = old.find("\nversion: ") + 1;
  std::string text = "tovi-inf: 2\n" + StampLines(key.get(), for_text, stamp) +
                     old.substr(body, current.file->signedLength - body);
  SignCheckWrite(key.get(), text, infoUrl, path);
  printf("%s: renewed, version %s, signed with key %s\n", path.c_str(), current.file->versionText.c_str(),
         KeyIdHex(key.get()).c_str());
  PrintStamp(path, for_text, stamp);
  return 0;
}

const char kUsage[] =
    "usage: tovi-publish keygen DIR\n"
    "       tovi-publish publish --key KEY --base-url https://HOST[:PORT]/PATH --version V\n"
    "                    [--notes FILE] [--method download-only|external-setup|self-upgrade]\n"
    "                    [--for \"PRODUCT PACKAGE\"] [--expires-days N (180)] [--published UTC-TIME]\n"
    "                    [--per-release] PACKAGE... --out INFOFILE\n"
    "       tovi-publish renew --key KEY [--expires-days N (180)] [--for \"PRODUCT PACKAGE\"] INFOFILE\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("no command");
    std::string cmd = args.front();
    args.erase(args.begin());
    if (cmd == "keygen") return Keygen(args);
    if (cmd == "publish") return Publish(args);
    if (cmd == "renew") return Renew(args);
    if (cmd == "-h" || cmd == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    throw UsageError("unknown command " + cmd);
  } catch (const UsageError& e) {
    fprintf(stderr, "tovi-publish: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    fprintf(stderr, "tovi-publish: %s\n", e.what());
    return 1;
  }
}
