// The agent's system parts for native tests: a scripted HTTPS server, a
// message queue the test pumps, files in a real folder and OpenSSL's
// SHA-256 and ECDSA. Also signs information files with a key made per run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "updater/platform.h"

namespace tovi::updater::testing {

struct Route {
  int status = 200;
  std::string body;
  std::string location;                // of a redirect
  NetStatus openStatus = NetStatus::Ok;  // Unreachable or Security: every open fails so
  int unreachableFrom = -1;            // requests from this number on (0-based) find no server
  std::vector<std::int64_t> dropAfter;  // request i ends its body after so many bytes
  bool ignoreRange = false;
  std::int64_t contentLength = -2;     // -2: the body's size; -1: none given
  std::string user, password;          // a login is asked for when set
  std::string proxyUser, proxyPassword;  // the proxy asks (407) when set
  bool stall = false;                  // after the first chunk, reads wait until cancelled
  bool brokenEnd = false;              // the body's end reads as a broken connection
  std::vector<int> busy;               // request i is answered busy[i] (429, 503) when given
  int retryAfter = -1;                 // sent with those
  std::string etag;                    // sent with each 200 and 206, honoured in If-Range
  int trickleRequests = 0;             // the first ones give a byte per read, every 20 ms
  std::vector<int> changedOn;          // these requests find another file: one byte
                                       // changed, and "changed" added to the ETag
};

struct Request {
  std::string url;
  std::int64_t from = 0;
  std::int64_t last = -1;  // of a range with an end
  std::wstring user;
  std::string ifRange;
  int status = 0;  // as answered
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // -- the server
  void SetRoute(const std::string& url, Route route);
  std::vector<Request> Requests();
  // Blocks until a stalled read is waiting.
  bool WaitForStall(int ms = 5000);

  // -- the way out
  // Direct connections find no server at all, as on a site whose only way
  // out is its proxy; connections through the system's proxy reach it.
  bool directUnreachable = false;
  std::atomic<int> directConnections{0}, proxyConnections{0};

  // -- the message queue
  // Runs what is queued (and what that queues) once; the number run.
  int Pump();
  // Pumps until pred() holds; false after timeout. `each` runs after every
  // queued function.
  bool PumpUntil(const std::function<bool()>& pred, int ms = 10000, const std::function<void()>& each = nullptr);

  // -- the files
  bool failCommit = false;  // every Commit fails, as when the target is locked
  int sha256Left = -1;      // NewSha256 fails after so many (-1: never)
  std::string folder;  // made per test, removed afterwards
  std::wstring Folder() const;
  std::vector<std::string> FolderFiles() const;  // sorted names
  std::string ReadFile(const std::string& name) const;
  void WriteFile(const std::string& name, const std::string& bytes) const;

  // -- signing
  P256PublicKey publicKey{};
  std::wstring PublicKeyHex() const;
  std::string Sign(const std::string& unsigned_text) const;  // the text with its signature line
  // The key, for, published and expires lines of a format 2 file signed with
  // this key, published a day before `now` for 180 days.
  std::string Stamp(const std::string& forText = "tovi browser") const;
  std::string KeyIdHex() const;

  // -- the clock
  std::int64_t now = *ParseUtcTime("2026-12-17T12:00:00Z");

  // Platform
  std::unique_ptr<Dispatcher> NewDispatcher() override;
  std::unique_ptr<Connection> NewConnection(bool direct) override;
  std::unique_ptr<Sha256> NewSha256() override;
  bool VerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key) override;
  std::unique_ptr<PackageFile> CreatePackageFile(const std::wstring& folder, const std::wstring& name,
                                                 std::wstring& detail) override;
  std::wstring PackagePath(const std::wstring& folder, const std::wstring& name) override;
  bool RemoveFile(const std::wstring& path) override;
  void SetCurrentThreadPriority(WorkerPriority) override {}
  std::wstring ProgramFolder() override;
  std::int64_t UtcNow() override { return now; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  void* key_ = nullptr;  // EVP_PKEY
};

std::string Sha256Hex(const std::string& bytes);

}  // namespace tovi::updater::testing
