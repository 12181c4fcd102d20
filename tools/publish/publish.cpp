// tovi-publish: the distribution server's admin tool.
//
//   tovi-publish keygen DIR
//   tovi-publish publish --key KEY --base-url https://HOST[:PORT]/PATH
//                --version V [--notes FILE] [--method METHOD]
//                [--for "PRODUCT PACKAGE"] [--expires-days N] [--per-release]
//                [--runtime MINVERSION] PACKAGE... --out INFOFILE
//   tovi-publish renew --key KEY [--expires-days N] [--for ...] [--trust PUB]...
//                [--packages DIR] [--allow-rollback] [--out INFOFILE] INFOFILE
//
// `publish` writes the signed information file (docs/information-file.md) for
// packages the admin then places at BASE-URL/<file name>. It checks every
// value against the rules the update agent applies, so a file it writes is one
// the agent accepts. With --per-release it also lays the release out in a
// folder of its own beside INFOFILE (VERSION/), which never changes once
// written, and names the packages there. `renew` stamps a published file
// again (a new publication time and expiry, signed with KEY) once it has
// checked the file's signature and the packages it names.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>

#include <algorithm>

#include "dist_settings.h"
#include "tools/publish/package_index.h"
#include "rollout/rollout.h"
#include "trust/freshness.h"
#include "trust/key_list.h"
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
// one given counts, All gives each), a bare `--name` for those in `flags`,
// and the other arguments in their order. Any other argument starting with '-' is refused.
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
        all_[a].push_back(args[i]);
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
  std::vector<std::string> All(const std::string& name) const {
    auto it = all_.find(name);
    return it == all_.end() ? std::vector<std::string>() : it->second;
  }
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> all_;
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
  // Its entry index, or why it has none.
  std::optional<tovi::updater::EntryIndex> index;
  std::string noIndex;
};

// SHA-256 and size of what is left to read from `f`.
std::pair<std::string, uint64_t> HashStream(FILE* f, const std::string& path) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Failure(OpenSslError());
  std::vector<unsigned char> buf(1 << 20);
  size_t got;
  uint64_t size = 0;
  while ((got = fread(buf.data(), 1, buf.size(), f)) > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
    size += got;
  }
  if (ferror(f)) throw Failure("cannot read " + path + ": " + strerror(errno));
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return {Hex(md, len), size};
}

std::pair<std::string, uint64_t> HashFile(const std::string& path) {
  File f(fopen(path.c_str(), "rb"));
  if (!f) throw Failure("cannot read " + path + ": " + strerror(errno));
  return HashStream(f.get(), path);
}

// A package's size, hash and entry index, all from one open file, hashed
// again once indexed: a package that changes while it is read is refused
// rather than published with a hash of one version and an index of another.
// A ZIP the installer would refuse is refused here.
Package ReadPackage(const std::string& path) {
  Package p;
  p.name = BaseName(path);
  CheckPackageName(p.name);
  File f(fopen(path.c_str(), "rb"));
  if (!f) throw Failure("cannot read package " + path + ": " + strerror(errno));
  std::tie(p.sha256, p.size) = HashStream(f.get(), "package " + path);
  if (p.size == 0) throw Failure("package " + path + " is empty");
  if (p.size > kMaxPackageSize) throw Failure("package " + path + " is larger than 1 TiB");
  tovi::updater::Sha256Digest digest{};
  tovi::updater::DecodeHex(p.sha256, digest);
  std::string refusal;
  p.index = tovi::publish::IndexPackage(f.get(), static_cast<std::int64_t>(p.size), digest, p.noIndex, refusal);
  if (!refusal.empty()) throw Failure("package " + path + ": " + refusal);
  if (fseeko(f.get(), 0, SEEK_SET) != 0) throw Failure("cannot read package " + path + ": " + strerror(errno));
  if (HashStream(f.get(), "package " + path) != std::make_pair(p.sha256, p.size))
    throw Failure("package " + path + " changed while it was read; publish it again once it is complete");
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
  if (HashFile(to) != std::make_pair(p.sha256, p.size))
    throw Failure(to + " exists with other bytes; a published release is never changed (publish another version)");
  return false;
}

// The copy is read back and must hash to what was published before it takes
// its name.
void CopyInto(const std::string& from, const std::string& to, const Package& p) {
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
  if (ok) {
    std::pair<std::string, uint64_t> copied;
    try {
      copied = HashFile(name.data());
    } catch (...) {
      unlink(name.data());
      throw;
    }
    if (copied != std::make_pair(p.sha256, p.size)) {
      unlink(name.data());
      throw Failure("the copy of " + from + " in " + DirName(to) + " differs from the package that was hashed");
    }
  }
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
std::string IndexLine(const Package& p, const std::string& base_url, const std::string& dir,
                      std::vector<IndexFile>& files) {
  if (!p.index) {
    printf("%s: no entry index (%s); upgrades fetch it whole\n", p.name.c_str(), p.noIndex.c_str());
    return {};
  }
  std::string text = tovi::updater::FormatEntryIndex(*p.index);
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

// The name a file written to `out` is served under: its own, less whatever
// follows its last ".inf" (a staging copy, srv/tovi.inf.new, is renamed to
// tovi.inf). An output name the agent would not fetch is warned about.
std::string ServedName(const std::string& out) {
  std::string name = BaseName(out);
  size_t inf = name.rfind(".inf");
  if (inf == std::string::npos || inf == 0) {
    fprintf(stderr, "tovi-publish: warning: %s does not end in .inf; the agents fetch NAME.inf\n", out.c_str());
    return name;
  }
  if (inf + 4 != name.size()) {
    fprintf(stderr, "tovi-publish: warning: %s is written for the name %s; serve it under that name\n", out.c_str(),
            name.substr(0, inf + 4).c_str());
    name.resize(inf + 4);
  }
  return name;
}

// What the agent that fetches a file served under `served` expects it to be for.
std::string ForOfServedName(const std::string& served) {
  return std::string(tovi::updater::kProductName) + " " + tovi::updater::PackageForInfoFile(served);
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
  // Under root keys desktops take only what the freshness file names.
  struct stat keys {};
  if (stat((DirName(out) + "/tovi.keys").c_str(), &keys) == 0)
    printf("%s: run tovi-publish refresh --dir %s now: until then desktops with root keys refuse it\n", out.c_str(),
           DirName(out).c_str());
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

// A rollout as given on the command line (a percentage, or phases, which
// start at `start` unless they name their own start), as its signed lines.
std::string RolloutLines(const std::string& value, int64_t start) {
  if (value.empty()) return {};
  std::string text = value;
  if (value.find(',') != std::string::npos && tovi::updater::ParseUtcTime(value.substr(0, 20)) == std::nullopt)
    text = tovi::updater::FormatUtcTime(start) + " " + value;
  std::string why;
  auto r = tovi::rollout::ParseRollout(text, &why);
  if (!r) throw UsageError("rollout '" + value + "': " + why + " (e.g. 25%, or \"5% 1d, 25% 2d, 100%\")");
  return "rollout: " + tovi::rollout::FormatRollout(*r) + "\n";
}

// The releases kept beside `dir`'s file `served` (VERSION/served), and
// `version` itself, newest first: the signed list a pinned machine chooses
// from.
std::string ServedLines(const std::string& dir, const std::string& served, const std::string& version) {
  std::vector<std::pair<tovi::updater::Version, std::string>> kept{{*tovi::updater::ParseVersion(version), version}};
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      auto v = tovi::updater::ParseVersion(std::string_view(name));
      struct stat st {};
      if (!v || name == version || stat((dir + "/" + name + "/" + served).c_str(), &st) != 0) continue;
      try {
        CheckVersion(name);  // one spelling per version
      } catch (const UsageError&) {
        continue;
      }
      kept.emplace_back(*v, name);
    }
    closedir(d);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return tovi::updater::CompareVersions(a.first, b.first) > 0;
  });
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return tovi::updater::CompareVersions(a.first, b.first) == 0; }),
             kept.end());
  if (kept.size() > tovi::updater::kMaxServedReleases) kept.resize(tovi::updater::kMaxServedReleases);
  std::string lines;
  for (const auto& k : kept) lines += "release: " + k.second + "\n";
  return lines;
}

// With --per-release, the release's own copy of its signed file: what a
// pull-back to it later renews.
void KeepReleaseCopy(const std::string& out, const std::string& copy) {
  WriteAtomically(copy, ReadFile(out, kMaxInfoFile), 0644);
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

// --runtime MINVERSION: the browser's release names the lowest runtime it
// runs on; the installer refuses to pair it with a lower one.
std::string RuntimeLine(const Options& o) {
  if (!o.Has("--runtime")) return {};
  const std::string minimum = o["--runtime"];
  if (!tovi::updater::ParseVersion(minimum))
    throw UsageError("--runtime '" + minimum + "' is not a version (1 to 4 dot-separated numbers, e.g. 2.0.1)");
  return "runtime: " + minimum + "\n";
}

int Publish(const std::vector<std::string>& args) {
  const Options o(args,
                  {"--key", "--base-url", "--version", "--notes", "--method", "--out", "--for", "--expires-days",
                   "--published", "--rollout", "--runtime"},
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
  const std::string runtime = RuntimeLine(o);
  base_url = CheckBaseUrl(base_url);
  const std::string served = ServedName(out);
  for_text = CheckFor(for_text.empty() ? ForOfServedName(served) : for_text);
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

  std::string text = "tovi-inf: 2\n" + StampLines(key.get(), for_text, stamp) + "version: " + version + "\n" + runtime +
                     RolloutLines(o["--rollout"], stamp.published) +
                     (o.Has("--per-release") ? ServedLines(DirName(out), served, version) : std::string()) +
                     "method: " + method + "\n";
  std::vector<std::string> names;
  std::vector<IndexFile> indexes;
  std::vector<std::pair<std::string, Package>> copies;  // from, what it is
  for (const std::string& path : packages) {
    Package p = ReadPackage(path);
    for (const std::string& n : names)
      if (n == p.name) throw UsageError("two packages named " + p.name);
    names.push_back(p.name);
    if (o.Has("--per-release") && CheckPlace(path, p, dir)) copies.push_back({path, p});
    text += "package: " + packages_url + "/" + p.name + " " + std::to_string(p.size) + " " + p.sha256 + "\n";
    text += IndexLine(p, packages_url, dir, indexes);
  }
  for (const std::string& line : notes) text += "notes: " + line + "\n";
  WarnIfLower(out, version);
  // Only what the agent accepts, judged by its own parser and rules, from
  // an information file on the packages' server.
  // The release's folder and packages, then its indexes, then the file that
  // names them.
  SignCheckWrite(key.get(), text, base_url + "/" + served, out, indexes, [&] {
    if (o.Has("--per-release") && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      throw Failure("cannot create " + dir + ": " + strerror(errno));
    for (const auto& [from, p] : copies) CopyInto(from, dir + "/" + p.name, p);
  });
  if (o.Has("--per-release")) KeepReleaseCopy(out, dir + "/" + served);
  printf("%s: version %s, %zu package(s), signed with %s (key %s)\n", out.c_str(), version.c_str(), packages.size(),
         PublicKeyHex(key.get()).c_str(), KeyIdHex(key.get()).c_str());
  PrintStamp(out, for_text, stamp);
  return 0;
}

// The public keys a file to renew may be signed with: the renewing key's own
// half, the keys this build's agents trust, and any given with --trust.
std::vector<std::string> TrustedKeys(EVP_PKEY* key, const std::vector<std::string>& files) {
  std::vector<std::string> keys{PublicKeyHex(key)};
  for (const char* built : {tovi::dist::kPublicKeyHex, tovi::dist::kNextPublicKeyHex})
    if (*built) keys.push_back(built);
  for (const std::string& path : files) {
    std::string hex = ReadFile(path, 1024);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    tovi::updater::P256PublicKey xy{};
    if (!tovi::updater::DecodeHex(hex, xy)) throw Failure(path + " is not a public key (128 hex digits, as pub.hex)");
    keys.push_back(tovi::updater::EncodeHex(xy.data(), xy.size()));
  }
  return keys;
}

// ECDSA P-256 over SHA-256 of `data` with the raw signature r||s and key X||Y.
bool Verify(const std::string& xyHex, const std::string& data, const tovi::updater::P256Signature& rs) {
  tovi::updater::P256PublicKey xy{};
  if (!tovi::updater::DecodeHex(xyHex, xy)) return false;
  unsigned char point[65] = {4};
  memcpy(point + 1, xy.data(), 64);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point), OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                               EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return false;
  }
  Pkey pub(raw);
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw Failure(OpenSslError());
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) throw Failure(OpenSslError());
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

std::string KeyIdOfHex(const std::string& xyHex) {
  tovi::updater::P256PublicKey xy{};
  tovi::updater::DecodeHex(xyHex, xy);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(xy.data(), xy.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, 8);
}

// Where a file an information file names lies on this host: in `dir` (the
// information file's folder, or --packages), or in dir/VERSION/ when its
// address names the release's own folder (publish --per-release).
std::string LocalCopy(const std::string& dir, const tovi::updater::HttpsUrl& url, const std::string& version) {
  const std::string& path = url.path;
  size_t last = path.find_last_of('/');
  std::string name = path.substr(last + 1), local = dir + "/" + name;
  if (last != std::string::npos && last > 0) {
    size_t parent = path.find_last_of('/', last - 1);
    if (path.compare(parent + 1, last - parent - 1, version) == 0 && last - parent - 1 == version.size())
      local = dir + "/" + version + "/" + name;
  }
  struct stat st {};
  if (stat(local.c_str(), &st) != 0)
    throw Failure("cannot find " + local + ", which the information file names; not renewing what is not there "
                  "(name the folder its packages are in with --packages)");
  return local;
}

void CheckCopy(const std::string& path, int64_t size, const tovi::updater::Sha256Digest& sha256, const char* what) {
  std::pair<std::string, uint64_t> got = HashFile(path);
  if (got.second != static_cast<uint64_t>(size) || got.first != tovi::updater::EncodeHex(sha256.data(), sha256.size()))
    throw Failure(path + ": the " + std::string(what) + " differs from the one the information file names (size " +
                  std::to_string(size) + ", SHA-256 " + tovi::updater::EncodeHex(sha256.data(), sha256.size()) +
                  "); not renewing what is not there");
}

// What a re-staging verb makes of a file's rollout and pause lines: given
// the file and those lines as they are, the lines it is to carry.
using Restage = std::function<std::string(const tovi::updater::InfoFile&, const std::string& lines)>;

// The signed body after version and downgrade with its rollout and pause
// lines (at its start, when there are any) replaced.
std::string RestagedTail(const tovi::updater::InfoFile& file, const std::string& tail, const Restage& restage) {
  // The runtime line, when there, stays before the rollout lines.
  size_t kept = 0;
  if (tail.compare(0, 9, "runtime: ") == 0) kept = tail.find('\n') + 1;
  size_t at = kept;
  for (const char* key : {"rollout: ", "pause: "})
    if (tail.compare(at, std::strlen(key), key) == 0) at = tail.find('\n', at) + 1;
  return tail.substr(0, kept) + restage(file, tail.substr(kept, at - kept)) + tail.substr(at);
}

// A new publication time and expiry for a published file, and its signature
// again; everything from its version line to its signature stays byte for
// byte, but for the downgrade line a rollback adds. A format 1 file becomes
// format 2. Only a file that verifies with a trusted key, whose packages and
// indexes are on this host as it names them, is signed again; an expired
// file, or one below the live file at --out, only with --allow-rollback.
int Renew(const std::vector<std::string>& args, const Restage& restage = {}) {
  const Options o(args, {"--key", "--for", "--expires-days", "--published", "--trust", "--packages", "--out"},
                  {"--allow-rollback"});
  if (o.Rest().size() > 1) throw UsageError("renew takes one information file");
  std::string key_path = o["--key"], for_text = o["--for"];
  std::string path = o.Rest().empty() ? std::string() : o.Rest().front();
  if (key_path.empty() || path.empty()) throw UsageError("renew needs --key and an information file");
  std::string out = o.Has("--out") ? o["--out"] : path;
  const bool rollback = o.Has("--allow-rollback");
  std::string old = ReadFile(path, kMaxInfoFile);
  // Its own server, from its first package: what the agent judges it against.
  size_t pkg = old.find("\npackage: https://");
  if (pkg == std::string::npos) throw Failure(path + " is not an information file (no package line)");
  size_t host = pkg + std::strlen("\npackage: https://");
  std::string infoUrl = "https://" + old.substr(host, old.find_first_of("/ \n", host) - host) + "/" + ServedName(out);
  std::string why;
  auto where = tovi::updater::ParseHttpsUrl(infoUrl, false, &why);
  if (!where) throw Failure(path + ": its packages' server is refused: " + why);
  tovi::updater::InfoFileResult current = tovi::updater::ParseInfoFile(old, *where);
  if (!current.file) throw Failure(path + " is refused by the update agent: " + current.error);
  const tovi::updater::InfoFile& file = *current.file;

  Pkey key = ReadPrivateKey(key_path);
  std::string signedPart = old.substr(0, file.signedLength), signer;
  for (const std::string& pub : TrustedKeys(key.get(), o.All("--trust"))) {
    if (file.format >= 2 && KeyIdOfHex(pub) != tovi::updater::EncodeHex(file.keyId.data(), file.keyId.size())) continue;
    if (Verify(pub, signedPart, file.signature)) {
      signer = pub;
      break;
    }
  }
  if (signer.empty())
    throw Failure(path + ": its signature does not verify with any trusted key (the renewing key's, the build's, --trust)");

  std::string dir = o.Has("--packages") ? o["--packages"] : DirName(path);
  for (const tovi::updater::PackageEntry& p : file.packages) {
    CheckCopy(LocalCopy(dir, p.url, file.versionText), p.size, p.sha256, "package");
    if (p.index) CheckCopy(LocalCopy(dir, p.index->url, file.versionText), p.index->size, p.index->sha256, "entry index");
  }

  std::vector<std::string> refusals;
  std::optional<tovi::updater::Version> downgrade = file.downgradeFrom;
  std::string downgradeText = file.downgradeText;
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (file.format >= 2 && now >= file.expires) refusals.push_back("it expired at " + file.expiresText);
  std::string live;
  try {
    live = ReadFile(out, kMaxInfoFile);
  } catch (const Failure&) {
  }
  if (!live.empty()) {
    tovi::updater::InfoFileResult liveFile = tovi::updater::ParseInfoFile(live, *where);
    if (liveFile.file) {
      // The highest version any desktop may have taken from the live file.
      tovi::updater::Version top = liveFile.file->version;
      std::string topText = liveFile.file->versionText;
      if (liveFile.file->downgradeFrom && tovi::updater::CompareVersions(*liveFile.file->downgradeFrom, top) > 0) {
        top = *liveFile.file->downgradeFrom;
        topText = liveFile.file->downgradeText;
      }
      // Below it unless the file already carries a step down from there.
      bool covered = downgrade && tovi::updater::CompareVersions(*downgrade, top) >= 0;
      if (tovi::updater::CompareVersions(file.version, top) < 0 && !covered) {
        refusals.push_back("its version " + file.versionText + " is below " + topText + " of the live file " + out);
        downgrade = top;
        downgradeText = topText;
      }
    }
  }
  if (!refusals.empty() && !rollback) {
    std::string all;
    for (const std::string& r : refusals) all += (all.empty() ? "" : "; ") + r;
    throw Failure(path + ": not renewed: " + all +
                  ". Renewing it would send desktops back to it; to do so on purpose, give --allow-rollback");
  }

  if (for_text.empty())
    for_text = file.format >= 2 ? file.forProduct + " " + file.forPackage : ForOfServedName(ServedName(out));
  for_text = CheckFor(for_text);
  Stamp stamp = MakeStamp(o["--published"], o["--expires-days"]);
  if (file.format >= 2 && stamp.published < file.published)
    throw UsageError("the new publication time is before the file's own (" + file.publishedText + ")");

  // version, then the downgrade line (new or kept), then the rest as it was.
  size_t body = old.find("\nversion: ") + 1;
  size_t afterVersion = old.find('\n', body) + 1;
  size_t rest = afterVersion;
  if (old.compare(rest, 11, "downgrade: ") == 0) rest = old.find('\n', rest) + 1;
  std::string tail = old.substr(rest, file.signedLength - rest);
  if (restage) tail = RestagedTail(file, tail, restage);
  std::string text = "tovi-inf: 2\n" + StampLines(key.get(), for_text, stamp) + old.substr(body, afterVersion - body) +
                     (downgrade ? "downgrade: " + downgradeText + "\n" : std::string()) + tail;
  SignCheckWrite(key.get(), text, infoUrl, out);
  printf("%s: renewed, version %s, signed with key %s (was signed with key %s)\n", out.c_str(),
         file.versionText.c_str(), KeyIdHex(key.get()).c_str(), KeyIdOfHex(signer).c_str());
  if (rollback && !refusals.empty())
    printf("%s: a deliberate rollback from %s to %s\n", out.c_str(), downgradeText.c_str(), file.versionText.c_str());
  PrintStamp(out, for_text, stamp);
  return 0;
}

// The options a re-staging verb passes on to renew, and what it keeps for
// itself: the value (rollout) and the information file.
const std::vector<std::string> kRestageOptions = {"--key", "--expires-days", "--published", "--trust", "--packages",
                                                  "--out"};

std::vector<std::string> RenewArgs(const Options& o, const std::vector<std::string>& names) {
  std::vector<std::string> args;
  for (const std::string& n : names)
    for (const std::string& v : o.All(n)) args.insert(args.end(), {n, v});
  return args;
}

// The moment a verb acts at: --published when given (the re-signed file's
// publication time), or now.
int64_t ActAt(const Options& o) {
  if (!o.Has("--published")) return static_cast<int64_t>(time(nullptr));
  auto t = tovi::updater::ParseUtcTime(o["--published"]);
  if (!t) throw UsageError("--published '" + o["--published"] + "' is not a UTC time like 2026-12-17T14:05:00Z");
  return *t;
}

// tovi-publish rollout PERCENT|PHASES --key KEY INFOFILE: the file's release
// offered to that share of the machines (phases start now, or at --start).
// Renewed through renew's checks, a pause lifted.
int RolloutVerb(const std::vector<std::string>& args) {
  std::vector<std::string> valued = kRestageOptions;
  valued.push_back("--start");
  const Options o(args, valued);
  if (o.Rest().size() != 2) throw UsageError("rollout takes a share or phases, then one information file");
  const std::string value = o.Rest()[0];
  int64_t start = ActAt(o);
  if (o.Has("--start")) {
    auto t = tovi::updater::ParseUtcTime(o["--start"]);
    if (!t) throw UsageError("--start '" + o["--start"] + "' is not a UTC time like 2026-12-17T14:05:00Z");
    start = *t;
  }
  const std::string lines = RolloutLines(value, start);
  std::vector<std::string> renew = RenewArgs(o, kRestageOptions);
  renew.push_back(o.Rest()[1]);
  return Renew(renew, [&](const tovi::updater::InfoFile& file, const std::string&) {
    // A lower share than the machines may already have taken is refused:
    // they keep their release, and a rollout that shrinks says nothing true.
    if (file.rollout) {
      auto next = tovi::rollout::ParseRollout(lines.substr(9, lines.size() - 10));
      int64_t now = ActAt(o);
      if (next && tovi::rollout::ShareAt(*next, now) < tovi::rollout::ShareAt(*file.rollout, now) &&
          !(next->start && *next->start > now))
        throw UsageError("the share offered now would fall from " +
                         tovi::rollout::FormatShare(tovi::rollout::ShareAt(*file.rollout, now)) +
                         "; machines keep what they took. To take a release back, publish a pull-back");
    }
    return lines;
  });
}

// tovi-publish pause|resume --key KEY INFOFILE: the machines offered the
// release now stay the ones offered it; resume lets the phases go on, shifted
// by the time they were held.
int PauseVerb(const std::vector<std::string>& args, bool pause) {
  const Options o(args, kRestageOptions);
  if (o.Rest().size() != 1) throw UsageError(std::string(pause ? "pause" : "resume") + " takes one information file");
  const int64_t at = ActAt(o);
  std::vector<std::string> renew = RenewArgs(o, kRestageOptions);
  renew.push_back(o.Rest()[0]);
  return Renew(renew, [&](const tovi::updater::InfoFile& file, const std::string&) {
    if (!file.rollout)
      throw UsageError("the release has no rollout: every machine is offered it. Stage it with rollout, or "
                       "take it back with pull-back");
    tovi::rollout::Rollout r = *file.rollout;
    if (pause) {
      if (r.pausedAt) throw UsageError("the rollout is paused already, since " + file.pauseText);
      return "rollout: " + file.rolloutText + "\npause: " + tovi::updater::FormatUtcTime(at) + "\n";
    }
    if (!r.pausedAt) throw UsageError("the rollout is not paused");
    if (r.start && at > *r.pausedAt) *r.start += at - *r.pausedAt;
    r.pausedAt.reset();
    return "rollout: " + tovi::rollout::FormatRollout(r) + "\n";
  });
}

// tovi-publish pull-back --to VERSION --key KEY INFOFILE...: each file (the
// browser's, the runtime's, or both) replaced by its release VERSION, kept
// on the server by publish --per-release, renewed as a signed downgrade from
// the live version; with its own rollout if given, else for every machine.
int PullBack(const std::vector<std::string>& args) {
  std::vector<std::string> valued = {"--key", "--expires-days", "--published", "--trust", "--to", "--rollout"};
  const Options o(args, valued);
  const std::string to = o["--to"];
  if (to.empty() || o.Rest().empty()) throw UsageError("pull-back needs --to VERSION and an information file");
  CheckVersion(to);
  for (const std::string& live : o.Rest()) {
    const std::string dir = DirName(live), copy = dir + "/" + to + "/" + ServedName(live);
    struct stat st {};
    if (stat(copy.c_str(), &st) != 0)
      throw Failure(copy + " is not there: only a release kept on the server (publish --per-release) can be "
                           "pulled back to");
    std::string text = ReadFile(live, kMaxInfoFile);
    size_t at = text.find("\nversion: ");
    auto liveVersion = at == std::string::npos
                           ? std::nullopt
                           : tovi::updater::ParseVersion(std::string_view(text).substr(at + 10, text.find('\n', at + 10) - at - 10));
    if (!liveVersion || tovi::updater::CompareVersions(*tovi::updater::ParseVersion(to), *liveVersion) >= 0)
      throw UsageError(live + ": " + to + " is not below the live version; publish or renew it instead");
    std::vector<std::string> renew = RenewArgs(o, {"--key", "--expires-days", "--published", "--trust"});
    renew.insert(renew.end(), {"--allow-rollback", "--out", live, "--packages", dir, copy});
    const std::string lines = RolloutLines(o["--rollout"], ActAt(o));
    Renew(renew, [&](const tovi::updater::InfoFile&, const std::string&) { return lines; });
  }
  return 0;
}

// tovi-publish status [--trust PUB.HEX]... INFOFILE...: what each file
// offers, to whom, since when and until when, and whether it verifies.
int Status(const std::vector<std::string>& args) {
  const Options o(args, {"--trust", "--published"});
  if (o.Rest().empty()) throw UsageError("status takes one or more information files");
  const int64_t now = ActAt(o);
  std::vector<std::string> keys;
  for (const char* built : {tovi::dist::kPublicKeyHex, tovi::dist::kNextPublicKeyHex})
    if (*built) keys.push_back(built);
  for (const std::string& path : o.All("--trust")) {
    std::string hex = ReadFile(path, 1024);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    keys.push_back(hex);
  }
  int worst = 0;
  for (const std::string& path : o.Rest()) {
    std::string text = ReadFile(path, kMaxInfoFile);
    size_t pkg = text.find("\npackage: https://");
    std::string host = pkg == std::string::npos ? "" : text.substr(pkg + 18, text.find_first_of("/ \n", pkg + 18) - pkg - 18);
    auto where = tovi::updater::ParseHttpsUrl("https://" + host + "/" + ServedName(path), false);
    tovi::updater::InfoFileResult r = where ? tovi::updater::ParseInfoFile(text, *where) : tovi::updater::InfoFileResult{};
    if (!r.file) {
      printf("%s: refused by the update agent: %s\n", path.c_str(), r.error.empty() ? "no package line" : r.error.c_str());
      worst = 1;
      continue;
    }
    const tovi::updater::InfoFile& f = *r.file;
    const std::string id = tovi::updater::EncodeHex(f.keyId.data(), f.keyId.size());
    bool verified = false;
    for (const std::string& k : keys)
      if (KeyIdOfHex(k) == id && Verify(k, text.substr(0, f.signedLength), f.signature)) verified = true;
    printf("%s: %s %s, version %s%s, signed with key %s (%s)\n", path.c_str(), f.forProduct.c_str(),
           f.forPackage.c_str(), f.versionText.c_str(),
           f.downgradeFrom ? (", a downgrade from up to " + f.downgradeText).c_str() : "", id.c_str(),
           verified ? "verifies" : "does NOT verify with the build's keys or --trust");
    const int64_t days = (f.expires - now) / 86400;
    printf("  published %s, valid until %s (%s)\n", f.publishedText.c_str(), f.expiresText.c_str(),
           now >= f.expires ? "EXPIRED: agents refuse it" : ("in " + std::to_string(days) + " days").c_str());
    if (!f.rollout) {
      printf("  offered to every machine\n");
    } else {
      const tovi::rollout::Rollout& ro = *f.rollout;
      const int share = tovi::rollout::ShareAt(ro, now);
      printf("  offered now to %s of the machines (ring early: %s, late: %s; a first install always)\n",
             tovi::rollout::FormatShare(share).c_str(), share > 0 ? "all" : "none",
             share >= tovi::rollout::kBuckets ? "all" : "none");
      printf("  rollout: %s\n", f.rolloutText.c_str());
      if (ro.pausedAt) printf("  paused since %s\n", f.pauseText.c_str());
      if (auto next = tovi::rollout::NextChangeAfter(ro, now))
        printf("  next: %s from %s\n", tovi::rollout::FormatShare(tovi::rollout::ShareAt(ro, *next)).c_str(),
               tovi::updater::FormatUtcTime(*next).c_str());
    }
    if (!f.servedReleases.empty()) {
      std::string list;
      for (const std::string& v : f.servedReleases) list += (list.empty() ? "" : ", ") + v;
      printf("  releases still served, for pinned machines: %s\n", list.c_str());
    }
    if (!verified || now >= f.expires) worst = 1;
  }
  return worst;
}

// -- the key list and the freshness file (trust/) --------------------------

tovi::trust::Crypto OpenSslCrypto() {
  tovi::trust::Crypto c;
  c.sha256 = [](std::string_view bytes) -> std::optional<tovi::updater::Sha256Digest> {
    tovi::updater::Sha256Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return d;
  };
  c.verify = [](std::string_view message, const tovi::updater::P256Signature& sig,
                const tovi::updater::P256PublicKey& key) {
    return Verify(tovi::updater::EncodeHex(key.data(), key.size()), std::string(message), sig);
  };
  return c;
}

std::string PublicKeyFile(const std::string& path) {
  std::string hex = ReadFile(path, 1024);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
  tovi::updater::P256PublicKey xy{};
  if (!tovi::updater::DecodeHex(hex, xy)) throw Failure(path + " is not a public key (128 hex digits, as pub.hex)");
  return tovi::updater::EncodeHex(xy.data(), xy.size());
}

tovi::trust::Key KeyOfHex(const std::string& hex) {
  tovi::trust::Key k;
  tovi::updater::DecodeHex(hex, k.key);
  tovi::updater::DecodeHex(KeyIdOfHex(hex), k.id);
  return k;
}

long Days(const std::string& text, long fallback, const char* option) {
  if (text.empty()) return fallback;
  if (!IsDigits(text) || text.size() > 4 || std::stol(text) < 1 || std::stol(text) > 3650)
    throw UsageError(std::string(option) + " must be a number of days from 1 to 3650");
  return std::stol(text);
}

// The roots a list is checked against: those given, or the build's.
std::vector<tovi::trust::Key> Roots(const std::vector<std::string>& files) {
  std::vector<tovi::trust::Key> roots;
  for (const std::string& f : files) roots.push_back(KeyOfHex(PublicKeyFile(f)));
  if (files.empty())
    for (const char* built : {tovi::dist::kRootPublicKeyHex, tovi::dist::kNextRootPublicKeyHex})
      if (*built) roots.push_back(KeyOfHex(built));
  if (roots.empty()) throw UsageError("this build has no root keys: name the root's public key with --root PUB.HEX");
  return roots;
}

void PrintKeyList(const std::string& path, const tovi::trust::KeyList& list) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  printf("%s: signed by root %s, published %s, expires %s\n", path.c_str(), tovi::trust::IdText(list.rootId).c_str(),
         list.publishedText.c_str(), list.expiresText.c_str());
  auto show = [now](const char* role, const tovi::trust::ListedKey& k) {
    const char* note = now >= k.expires ? " (expired)" : now + 30 * 86400 >= k.expires ? " (expires within 30 days)" : "";
    printf("  %s key %s, expires %s%s\n", role, tovi::trust::IdText(k.key.id).c_str(), k.expiresText.c_str(), note);
  };
  for (const auto& k : list.release) show("release", k);
  show("freshness", list.freshness);
  for (const auto& id : list.revoked) printf("  revoked key %s\n", tovi::trust::IdText(id).c_str());
  if (list.nextRoot) printf("  next root %s\n", tovi::trust::IdText(list.nextRoot->id).c_str());
  if (now + 30 * 86400 >= list.expires)
    fprintf(stderr, "tovi-publish: warning: %s expires on %s; sign a new one with the root key before then\n",
            path.c_str(), list.expiresText.c_str());
}

// keys make: the list's lines, unsigned, for the root's offline machine.
int KeysMake(const std::vector<std::string>& args) {
  const Options o(args, {"--root", "--release", "--freshness", "--revoke", "--next-root", "--expires-days",
                         "--key-days", "--published", "--out"});
  if (!o.Rest().empty()) throw UsageError("keys make takes options only");
  if (!o.Has("--root") || o.All("--release").empty() || !o.Has("--freshness") || !o.Has("--out"))
    throw UsageError("keys make needs --root, at least one --release, --freshness and --out");
  Stamp st = MakeStamp(o["--published"], std::to_string(Days(o["--expires-days"], 365, "--expires-days")));
  const int64_t keyExpires = st.published + Days(o["--key-days"], 730, "--key-days") * 86400;
  auto listed = [&](const std::string& arg) {
    // PUB.HEX or PUB.HEX:DAYS for a key of its own expiry.
    std::string file = arg;
    int64_t expires = keyExpires;
    size_t colon = arg.rfind(':');
    if (colon != std::string::npos && IsDigits(arg.substr(colon + 1))) {
      file = arg.substr(0, colon);
      expires = st.published + Days(arg.substr(colon + 1), 0, "a key's days") * 86400;
    }
    std::string hex = PublicKeyFile(file);
    return KeyIdOfHex(hex) + " " + tovi::updater::FormatUtcTime(expires) + " " + hex + "\n";
  };
  std::string text = "tovi-keys: 1\nroot: " + KeyIdOfHex(PublicKeyFile(o["--root"])) + "\npublished: " +
                     tovi::updater::FormatUtcTime(st.published) + "\nexpires: " +
                     tovi::updater::FormatUtcTime(st.expires) + "\n";
  for (const std::string& r : o.All("--release")) text += "release: " + listed(r);
  text += "freshness: " + listed(o["--freshness"]);
  for (const std::string& id : o.All("--revoke")) {
    std::string hex = id.size() == 16 ? id : KeyIdOfHex(PublicKeyFile(id));
    text += "revoked: " + hex + "\n";
  }
  if (o.Has("--next-root")) {
    std::string hex = PublicKeyFile(o["--next-root"]);
    text += "next-root: " + KeyIdOfHex(hex) + " " + hex + "\n";
  }
  // The agent's own parser, with a placeholder signature: everything but the
  // signature is as it will be checked.
  std::string probe = text + "signature: " + std::string(63, '0') + "1" + std::string(63, '0') + "1\n";
  tovi::trust::KeyListParse parsed = tovi::trust::ParseKeyList(probe);
  if (!parsed.list) throw Failure("the agent would refuse this key list: " + parsed.error);
  WriteAtomically(o["--out"], text, 0644);
  printf("%s: unsigned key list for root %s; sign it with tovi-publish keys sign on the root's machine\n",
         o["--out"].c_str(), KeyIdOfHex(PublicKeyFile(o["--root"])).c_str());
  return 0;
}

// keys sign: on the root's offline machine.
int KeysSign(const std::vector<std::string>& args) {
  const Options o(args, {"--root-key", "--out"});
  if (o.Rest().size() != 1 || !o.Has("--root-key")) throw UsageError("keys sign needs --root-key KEY and one file");
  const std::string in = o.Rest().front(), out = o.Has("--out") ? o["--out"] : in;
  std::string text = ReadFile(in, tovi::trust::kMaxKeyListSize);
  if (size_t sig = text.find("\nsignature: "); sig != std::string::npos) text.resize(sig + 1);
  Pkey root = ReadPrivateKey(o["--root-key"]);
  const std::string rootHex = PublicKeyHex(root.get());
  if (text.find("\nroot: " + KeyIdHex(root.get()) + "\n") == std::string::npos)
    throw Failure(in + " names another root than " + o["--root-key"] + " (key " + KeyIdHex(root.get()) + ")");
  text += "signature: " + Sign(root.get(), text) + "\n";
  tovi::trust::KeyListVerdict v = tovi::trust::JudgeKeyList(text, {KeyOfHex(rootHex)}, {},
                                                            static_cast<int64_t>(time(nullptr)), OpenSslCrypto());
  if (!v.list) throw Failure("the agent would refuse it: " + v.why);
  WriteAtomically(out, text, 0644);
  PrintKeyList(out, *v.list);
  return 0;
}

int KeysCheck(const std::vector<std::string>& args) {
  const Options o(args, {"--root"});
  if (o.Rest().size() != 1) throw UsageError("keys check takes one key list");
  const std::string path = o.Rest().front();
  tovi::trust::KeyListVerdict v = tovi::trust::JudgeKeyList(
      ReadFile(path, tovi::trust::kMaxKeyListSize + 1), Roots(o.All("--root")), {},
      static_cast<int64_t>(time(nullptr)), OpenSslCrypto());
  if (!v.list) throw Failure(path + ": " + v.why);
  PrintKeyList(path, *v.list);
  return 0;
}

int Keys(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("keys needs make, sign or check");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "make") return KeysMake(rest);
  if (args[0] == "sign") return KeysSign(rest);
  if (args[0] == "check") return KeysCheck(rest);
  throw UsageError("unknown keys command " + args[0]);
}

// The information files of the product's folder and of its release folders
// one level down, by their paths relative to it, sorted. Links are not
// followed: what is named is what the folder holds.
std::vector<std::string> InfoFilesBelow(const std::string& dir) {
  auto infFiles = [](const std::string& folder, const std::string& prefix, std::vector<std::string>* folders) {
    std::vector<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(folder.c_str()), closedir);
    if (!d) throw Failure("cannot read " + folder + ": " + strerror(errno));
    while (dirent* e = readdir(d.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (folders) folders->push_back(name);
      } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".inf") == 0) {
        found.push_back(prefix + name);
      }
    }
    return found;
  };
  std::vector<std::string> folders;
  std::vector<std::string> names = infFiles(dir, "", &folders);
  for (const std::string& folder : folders) {
    std::vector<std::string> below = infFiles(dir + "/" + folder, folder + "/", nullptr);
    names.insert(names.end(), below.begin(), below.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// refresh: the freshness file naming the key list and every information
// file in the product's folder and its release folders as they are now,
// signed with the freshness key.
int Refresh(const std::vector<std::string>& args) {
  const Options o(args, {"--key", "--dir", "--expires-days", "--root", "--published"});
  if (!o.Rest().empty() || !o.Has("--key") || !o.Has("--dir")) throw UsageError("refresh needs --key and --dir");
  const std::string dir = o["--dir"];
  // A freshness file of a release's folder names its tovi.inf as the live
  // one: served at the product's folder, it would hold desktops on it.
  struct stat parentKeys {};
  if (stat((dir + "/../" + tovi::trust::kKeyListName).c_str(), &parentKeys) == 0)
    throw Failure(dir + " is a folder below the product's folder, which holds " + tovi::trust::kKeyListName +
                  ": refresh that folder, whose freshness file covers its release folders");
  const std::string keysPath = dir + "/" + tovi::trust::kKeyListName;
  const std::string keys = ReadFile(keysPath, tovi::trust::kMaxKeyListSize + 1);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const tovi::trust::Crypto crypto = OpenSslCrypto();
  tovi::trust::KeyListVerdict list = tovi::trust::JudgeKeyList(keys, Roots(o.All("--root")), {}, now, crypto);
  if (!list.list) throw Failure(keysPath + ": " + list.why);
  Pkey key = ReadPrivateKey(o["--key"]);
  if (KeyIdHex(key.get()) != tovi::trust::IdText(list.list->freshness.key.id))
    throw Failure(o["--key"] + " (key " + KeyIdHex(key.get()) + ") is not the freshness key " +
                  tovi::trust::IdText(list.list->freshness.key.id) + " that " + keysPath + " names");
  Stamp st = MakeStamp(o["--published"], std::to_string(Days(o["--expires-days"], tovi::trust::kDefaultFreshnessDays,
                                                              "--expires-days")));
  if (st.expires > list.list->freshness.expires)
    fprintf(stderr, "tovi-publish: warning: the freshness key expires on %s, before this file\n",
                   list.list->freshness.expiresText.c_str());
  std::string text = "tovi-fresh: 2\nkey: " + KeyIdHex(key.get()) + "\npublished: " +
                     tovi::updater::FormatUtcTime(st.published) + "\nexpires: " +
                     tovi::updater::FormatUtcTime(st.expires) + "\nkeys: " + HashFile(keysPath).first + "\n";
  std::vector<std::string> names = InfoFilesBelow(dir);
  if (names.empty()) throw Failure(dir + " holds no information file (NAME.inf)");
  if (names.size() > tovi::trust::kMaxFreshFiles)
    throw Failure(dir + " holds " + std::to_string(names.size()) + " information files, more than " +
                  std::to_string(tovi::trust::kMaxFreshFiles) + ": remove the folders of releases no longer served");
  for (const std::string& name : names) {
    if (!tovi::trust::IsFreshPath(name)) throw Failure(dir + "/" + name + ": not a path the agents fetch");
    const std::string bytes = ReadFile(dir + "/" + name, kMaxInfoFile);
    // A file no listed release key signs would be refused all the same.
    size_t at = bytes.find("\nkey: ");
    tovi::updater::KeyId id{};
    if (at == std::string::npos || !tovi::updater::DecodeHex(bytes.substr(at + 6, 16), id) ||
        tovi::trust::ReleaseKeyFor(*list.list, id, now).use != tovi::trust::KeyUse::Trusted)
      fprintf(stderr, "tovi-publish: warning: %s/%s is not signed by a current release key of %s; desktops refuse it\n",
              dir.c_str(), name.c_str(), keysPath.c_str());
    text += "file: " + name + " " + HashFile(dir + "/" + name).first + "\n";
  }
  text += "signature: " + Sign(key.get(), text) + "\n";
  auto sha = crypto.sha256(keys);
  // As of its own publication time: a test may make one already stale.
  tovi::trust::FreshnessVerdict v = tovi::trust::JudgeFreshness(text, *list.list, *sha, st.published, crypto);
  if (!v.file) throw Failure("the agent would refuse it: " + v.why);
  const std::string out = dir + "/" + tovi::trust::kFreshnessName;
  WriteAtomically(out, text, 0644);
  printf("%s: %zu information file(s), published %s, expires %s\n", out.c_str(), names.size(),
         v.file->publishedText.c_str(), v.file->expiresText.c_str());
  return 0;
}

const char kUsage[] =
    "usage: tovi-publish keygen DIR\n"
    "       tovi-publish publish --key KEY --base-url https://HOST[:PORT]/PATH --version V\n"
    "                    [--notes FILE] [--method download-only|external-setup|self-upgrade]\n"
    "                    [--for \"PRODUCT PACKAGE\"] [--expires-days N (180)] [--published UTC-TIME]\n"
    "                    [--rollout PERCENT|PHASES] [--per-release] [--runtime MINVERSION] PACKAGE... --out INFOFILE\n"
    "       tovi-publish renew --key KEY [--expires-days N (180)] [--for \"PRODUCT PACKAGE\"] [--trust PUB.HEX]...\n"
    "                    [--packages DIR] [--allow-rollback] [--out INFOFILE] INFOFILE\n"
    "       tovi-publish rollout PERCENT|\"5% 1d, 25% 2d, 100%\" [--start UTC-TIME] --key KEY [renew's options] INFOFILE\n"
    "       tovi-publish pause|resume --key KEY [renew's options] INFOFILE\n"
    "       tovi-publish pull-back --to VERSION --key KEY [--rollout PERCENT|PHASES] INFOFILE...\n"
    "       tovi-publish status [--trust PUB.HEX]... INFOFILE...\n"
    "       tovi-publish keys make --root ROOT.HEX --release PUB.HEX[:DAYS]... --freshness PUB.HEX[:DAYS]\n"
    "                    [--revoke ID|PUB.HEX]... [--next-root PUB.HEX] [--expires-days N (365)]\n"
    "                    [--key-days N (730)] --out FILE\n"
    "       tovi-publish keys sign --root-key ROOT.PEM [--out FILE] FILE\n"
    "       tovi-publish keys check [--root PUB.HEX]... FILE\n"
    "       tovi-publish refresh --key FRESHNESS.PEM --dir DIR [--expires-days N (7)] [--root PUB.HEX]...\n";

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
    if (cmd == "rollout") return RolloutVerb(args);
    if (cmd == "pause" || cmd == "resume") return PauseVerb(args, cmd == "pause");
    if (cmd == "pull-back") return PullBack(args);
    if (cmd == "status") return Status(args);
    if (cmd == "keys") return Keys(args);
    if (cmd == "refresh") return Refresh(args);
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
