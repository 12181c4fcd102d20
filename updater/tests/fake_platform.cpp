#define OPENSSL_SUPPRESS_DEPRECATED
#include "updater/tests/fake_platform.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/text.h"

namespace fs = std::filesystem;

namespace tovi::updater::testing {

struct FakePlatform::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Route> routes;
  std::map<std::string, int> counts;
  std::vector<Request> requests;
  bool stalled = false;
  struct Item {
    const void* owner;
    std::function<void()> fn;
  };
  std::deque<Item> queue;
};

namespace {

using State = FakePlatform::State;

class FakeDispatcher : public Dispatcher {
 public:
  explicit FakeDispatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~FakeDispatcher() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    auto& q = s_->queue;
    q.erase(std::remove_if(q.begin(), q.end(), [this](const State::Item& i) { return i.owner == this; }), q.end());
  }
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->queue.push_back({this, std::move(fn)});
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

// ASCII only, and without a copy: the freed-memory scan would see one.
bool SameText(std::wstring_view a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, char y) {
           return x == static_cast<unsigned char>(y);
         });
}

class FakeConnection : public Connection {
 public:
  explicit FakeConnection(std::shared_ptr<State> s) : s_(std::move(s)) {}

  NetStatus Open(const HttpsUrl& url, std::int64_t from, const std::string& ifRange, const Credentials* login,
                 const Credentials* proxyLogin, HttpResponse& response, std::wstring& detail) override {
    return Send(url, from, -1, ifRange, login, proxyLogin, response, detail);
  }

  NetStatus OpenRange(const HttpsUrl& url, std::int64_t first, std::int64_t last, const std::string& ifRange,
                      const Credentials* login, const Credentials* proxyLogin, HttpResponse& response,
                      std::wstring& detail) override {
    return Send(url, first, last, ifRange, login, proxyLogin, response, detail);
  }

  NetStatus Send(const HttpsUrl& url, std::int64_t from, std::int64_t last, const std::string& ifRange,
                 const Credentials* login, const Credentials* proxyLogin, HttpResponse& response,
                 std::wstring& detail) {
    if (cancelled_) return NetStatus::Cancelled;
    std::lock_guard<std::mutex> lock(s_->mutex);
    std::string key = url.Text();
    int number = s_->counts[key]++;
    s_->requests.push_back({key, from, last, login ? login->user : L"", ifRange, 0});
    Request& logged = s_->requests.back();
    auto it = s_->routes.find(key);
    if (it == s_->routes.end()) {
      response.status = 404;
      body_.clear();
      return NetStatus::Ok;
    }
    const Route& r = it->second;
    if (r.openStatus != NetStatus::Ok || (r.unreachableFrom >= 0 && number >= r.unreachableFrom)) {
      detail = L"no answer";
      return r.openStatus != NetStatus::Ok ? r.openStatus : NetStatus::Unreachable;
    }
    if (!r.proxyUser.empty() && (!proxyLogin || WideToUtf8(proxyLogin->user) != r.proxyUser ||
                                 !SameText(proxyLogin->password.View(), r.proxyPassword))) {
      logged.status = response.status = 407;
      response.realm = L"corporate proxy";
      response.proxy = L"proxy.test:3128";
      return NetStatus::Ok;
    }
    if (!r.user.empty() && (!login || WideToUtf8(login->user) != r.user || !SameText(login->password.View(), r.password))) {
      response.status = 401;
      response.realm = L"tovi";
      return NetStatus::Ok;
    }
    if (number < static_cast<int>(r.busy.size()) && r.busy[number] != 0) {
      logged.status = response.status = r.busy[number];
      response.retryAfter = r.retryAfter;
      body_.clear();
      return NetStatus::Ok;
    }
    response.status = r.status;
    response.location = r.location;
    stall_ = r.stall;
    brokenEnd_ = r.brokenEnd;
    trickle_ = number < r.trickleRequests;
    body_ = r.status / 100 == 2 ? r.body : std::string("error page");
    std::string etag = r.etag;
    if (std::count(r.changedOn.begin(), r.changedOn.end(), number) && !body_.empty()) {
      body_[body_.size() / 2] ^= 0x55;
      if (!etag.empty()) etag.insert(etag.size() - 1, "changed");
    }
    if (r.status / 100 == 2) response.etag = etag;
    std::int64_t size = static_cast<std::int64_t>(body_.size());
    bool sameFile = ifRange.empty() || ifRange == etag;
    if ((from > 0 || last >= 0) && !r.ignoreRange && r.status == 200 && sameFile) {
      if (from >= size || (last >= 0 && last < from)) {
        logged.status = response.status = 416;
        body_.clear();
        return NetStatus::Ok;
      }
      logged.status = response.status = 206;
      response.rangeFirst = from;
      response.rangeTotal = size;
      std::int64_t end = last >= 0 ? std::min(last + 1, size) : size;
      body_ = body_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(end - from));
    }
    if (logged.status == 0) logged.status = response.status;
    response.contentLength = r.contentLength == -2 ? static_cast<std::int64_t>(body_.size()) : r.contentLength;
    limit_ = body_.size();
    if (number < static_cast<int>(r.dropAfter.size())) {
      limit_ = std::min<std::size_t>(limit_, static_cast<std::size_t>(r.dropAfter[number]));
    }
    pos_ = 0;
    return NetStatus::Ok;
  }

  NetStatus Read(char* buffer, std::size_t size, std::size_t& got, std::wstring&) override {
    got = 0;
    if (cancelled_) return NetStatus::Cancelled;
    if (stall_ && pos_ > 0) {
      std::unique_lock<std::mutex> lock(s_->mutex);
      s_->stalled = true;
      s_->changed.notify_all();
      s_->changed.wait(lock, [this] { return cancelled_.load(); });
      return NetStatus::Cancelled;
    }
    if (brokenEnd_ && pos_ == limit_) return NetStatus::Broken;
    if (trickle_ && pos_ < limit_) {
      std::unique_lock<std::mutex> lock(s_->mutex);
      if (s_->changed.wait_for(lock, std::chrono::milliseconds(20), [this] { return cancelled_.load(); })) {
        return NetStatus::Cancelled;
      }
      buffer[0] = body_[pos_++];
      got = 1;
      return NetStatus::Ok;
    }
    got = std::min<std::size_t>({size, limit_ - pos_, 64 * 1024});
    std::copy_n(body_.data() + pos_, got, buffer);
    pos_ += got;
    return NetStatus::Ok;
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    cancelled_ = true;
    s_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
  std::atomic<bool> cancelled_{false};
  std::string body_;
  std::size_t pos_ = 0, limit_ = 0;
  bool stall_ = false;
  bool brokenEnd_ = false;
  bool trickle_ = false;
};

class OpenSslSha256 : public Sha256 {
 public:
  OpenSslSha256() { SHA256_Init(&ctx_); }
  void Update(const void* data, std::size_t size) override { SHA256_Update(&ctx_, data, size); }
  std::optional<Sha256Digest> Final() override {
    Sha256Digest d;
    SHA256_Final(d.data(), &ctx_);
    return d;
  }

 private:
  SHA256_CTX ctx_;
};

class FakePackageFile : public PackageFile {
 public:
  FakePackageFile(fs::path target, fs::path temp, bool failCommit)
      : target_(std::move(target)), temp_(std::move(temp)), failCommit_(failCommit) {
    out_.open(temp_, std::ios::binary | std::ios::trunc);
  }
  ~FakePackageFile() override {
    if (!committed_) {
      out_.close();
      std::error_code ec;
      fs::remove(temp_, ec);
    }
  }
  bool ok() const { return out_.is_open(); }
  bool Write(const char* data, std::size_t size, std::wstring& detail) override {
    out_.write(data, static_cast<std::streamsize>(size));
    if (!out_) detail = L"write failed";
    return static_cast<bool>(out_);
  }
  bool Restart(std::wstring&) override {
    out_.close();
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    return out_.is_open();
  }
  bool Commit(std::wstring& detail) override {
    out_.close();
    if (failCommit_) {
      detail = L"the target is locked";
      return false;
    }
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) {
      detail = Utf8ToWide(ec.message());
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  fs::path target_, temp_;
  std::ofstream out_;
  bool failCommit_;
  bool committed_ = false;
};

}  // namespace

FakePlatform::FakePlatform() : state_(std::make_shared<State>()) {
  std::random_device rd;
  folder = (fs::temp_directory_path() / ("tovi-agent-test-" + std::to_string(rd()))).string();
  fs::create_directories(folder);
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(key);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y, nullptr);
  BN_bn2binpad(x, publicKey.data(), 32);
  BN_bn2binpad(y, publicKey.data() + 32, 32);
  BN_free(x);
  BN_free(y);
  key_ = key;
}

FakePlatform::~FakePlatform() {
  EC_KEY_free(static_cast<EC_KEY*>(key_));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void FakePlatform::SetRoute(const std::string& url, Route route) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->routes[url] = std::move(route);
}

std::vector<Request> FakePlatform::Requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

bool FakePlatform::WaitForStall(int ms) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state_->stalled; });
}

int FakePlatform::Pump() {
  int n = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->queue.empty()) return n;
      fn = std::move(state_->queue.front().fn);
      state_->queue.pop_front();
    }
    fn();
    ++n;
  }
}

bool FakePlatform::PumpUntil(const std::function<bool()>& pred, int ms, const std::function<void()>& each) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (!state_->changed.wait_until(lock, deadline, [this] { return !state_->queue.empty(); })) return pred();
      fn = std::move(state_->queue.front().fn);
      state_->queue.pop_front();
    }
    fn();
    if (each) each();
  }
  return true;
}

std::wstring FakePlatform::Folder() const { return Utf8ToWide(folder + "/"); }

std::vector<std::string> FakePlatform::FolderFiles() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string FakePlatform::ReadFile(const std::string& name) const {
  std::ifstream in(fs::path(folder) / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void FakePlatform::WriteFile(const std::string& name, const std::string& bytes) const {
  std::ofstream(fs::path(folder) / name, std::ios::binary) << bytes;
}

std::wstring FakePlatform::PublicKeyHex() const { return Utf8ToWide(EncodeHex(publicKey.data(), publicKey.size())); }

std::string FakePlatform::KeyIdHex() const {
  unsigned char digest[32];
  SHA256(publicKey.data(), publicKey.size(), digest);
  return EncodeHex(digest, 8);
}

std::string FakePlatform::Stamp(const std::string& forText) const {
  return "key: " + KeyIdHex() + "\nfor: " + forText + "\npublished: " + FormatUtcTime(now - 86400) +
         "\nexpires: " + FormatUtcTime(now + 180 * 86400) + "\n";
}

std::string FakePlatform::Sign(const std::string& text) const {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  ECDSA_SIG* sig = ECDSA_do_sign(digest, 32, static_cast<EC_KEY*>(key_));
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  // The low S of the two that verify: the agent accepts only that one.
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* low = BN_dup(s);
  BIGNUM* twice = BN_new();
  BN_lshift1(twice, low);
  if (BN_cmp(twice, order) > 0) BN_sub(low, order, low);
  std::uint8_t raw[64];
  BN_bn2binpad(r, raw, 32);
  BN_bn2binpad(low, raw + 32, 32);
  BN_free(order);
  BN_free(low);
  BN_free(twice);
  ECDSA_SIG_free(sig);
  return text + "signature: " + EncodeHex(raw, 64) + "\n";
}

std::unique_ptr<Dispatcher> FakePlatform::NewDispatcher() { return std::make_unique<FakeDispatcher>(state_); }

namespace {
class NoRouteConnection : public Connection {
 public:
  NetStatus Open(const HttpsUrl&, std::int64_t, const std::string&, const Credentials*, const Credentials*, HttpResponse&,
                 std::wstring& detail) override {
    detail = L"no route to the server";
    return NetStatus::Unreachable;
  }
  NetStatus Read(char*, std::size_t, std::size_t& got, std::wstring&) override {
    got = 0;
    return NetStatus::Unreachable;
  }
  void Cancel() override {}
};
}  // namespace

std::unique_ptr<Connection> FakePlatform::NewConnection(bool direct) {
  ++(direct ? directConnections : proxyConnections);
  if (direct && directUnreachable) return std::make_unique<NoRouteConnection>();
  return std::make_unique<FakeConnection>(state_);
}

std::unique_ptr<Sha256> FakePlatform::NewSha256() {
  if (sha256Left == 0) return nullptr;
  if (sha256Left > 0) --sha256Left;
  return std::make_unique<OpenSslSha256>();
}

bool FakePlatform::VerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* x = BN_bin2bn(key.data(), 32, nullptr);
  BIGNUM* y = BN_bin2bn(key.data() + 32, 32, nullptr);
  bool ok = EC_KEY_set_public_key_affine_coordinates(k, x, y) == 1;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
  ok = ok && ECDSA_do_verify(digest, 32, sig, k) == 1;
  ECDSA_SIG_free(sig);
  BN_free(x);
  BN_free(y);
  EC_KEY_free(k);
  return ok;
}

std::unique_ptr<PackageFile> FakePlatform::CreatePackageFile(const std::wstring& dir, const std::wstring& name,
                                                             std::wstring& detail) {
  static std::atomic<int> counter{0};
  fs::path base(WideToUtf8(dir));
  std::string n = WideToUtf8(name);
  auto file = std::make_unique<FakePackageFile>(base / n, base / (n + "." + std::to_string(++counter) + ".tovi-part"),
                                                  failCommit);
  if (!file->ok()) {
    detail = L"cannot create";
    return nullptr;
  }
  return file;
}

std::wstring FakePlatform::PackagePath(const std::wstring& dir, const std::wstring& name) {
  return Utf8ToWide((fs::path(WideToUtf8(dir)) / WideToUtf8(name)).string());
}

bool FakePlatform::RemoveFile(const std::wstring& path) {
  std::error_code ec;
  fs::path p(WideToUtf8(path));
  if (fs::is_directory(p, ec)) return false;
  fs::remove(p, ec);
  return !ec;
}

std::wstring FakePlatform::ProgramFolder() { return Folder(); }

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return EncodeHex(digest, 32);
}

}  // namespace tovi::updater::testing
