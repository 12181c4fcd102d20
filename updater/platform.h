// What the agent needs of the system, as interfaces: the HTTPS connection,
// SHA-256 and ECDSA, package files, the UI thread's message queue and the
// worker's priority. The Windows build supplies WinINet, CNG and a
// message-only window (updater/win/); the native tests supply fakes.
// Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/infofile.h"
#include "updater/upgrade_view.h"

namespace tovi::updater {

enum class NetStatus {
  Ok,
  Unreachable,  // no connection could be made (name, refusal, time-out)
  Security,     // TLS failed: the certificate or its chain was refused
  Broken,       // the connection failed during the body
  Cancelled,    // Cancel() was called
};

struct HttpResponse {
  int status = 0;
  std::int64_t contentLength = -1;  // -1: not given
  std::int64_t rangeFirst = -1;     // Content-Range of a 206, -1 without
  std::int64_t rangeTotal = -1;
  std::string location;             // of a redirect
  std::wstring realm;               // of a 401, or of a 407 (the proxy's)
  std::wstring proxy;               // of a 407: the proxy's address, as far as known
  std::string etag;                 // as sent, quotes and all
  std::string lastModified;
  int retryAfter = -1;              // seconds, of a 429 or 503; -1 without
};

// One HTTPS conversation at a time, on the worker thread. Redirects are never
// followed by the connection itself: the caller judges each one.
class Connection {
 public:
  virtual ~Connection() = default;
  // GET; from > 0 asks for the bytes from there on (Range), and with
  // ifRange (an ETag or a date) only if the file is still that one.
  // login answers the server's 401, proxyLogin a proxy's 407.
  virtual NetStatus Open(const HttpsUrl& url, std::int64_t from, const std::string& ifRange, const Credentials* login,
                         const Credentials* proxyLogin, HttpResponse& response, std::wstring& detail) = 0;
  // GET of the bytes first..last (both included) alone; ifRange as Open's.
  // A connection that cannot ask for that says Unreachable.
  virtual NetStatus OpenRange(const HttpsUrl& url, std::int64_t first, std::int64_t last, const std::string& ifRange,
                              const Credentials* login, const Credentials* proxyLogin, HttpResponse& response,
                              std::wstring& detail) {
    (void)url, (void)first, (void)last, (void)ifRange, (void)login, (void)proxyLogin, (void)response;
    detail = L"this connection cannot ask for a range";
    return NetStatus::Unreachable;
  }
  // The next bytes of the body; Ok with got == 0 is its end, which may come
  // early: a dropped connection can read as a clean end.
  virtual NetStatus Read(char* buffer, std::size_t size, std::size_t& got, std::wstring& detail) = 0;
  // From any thread: the transfer under way ends within a moment with
  // Cancelled, and so does every later Open or Read.
  virtual void Cancel() = 0;
};

class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void Update(const void* data, std::size_t size) = 0;
  // Empty when the system failed to compute it: compared with a signed
  // digest, it never matches.
  virtual std::optional<Sha256Digest> Final() = 0;
};

// A package being written under a temporary name beside its target. Freed
// without Commit, the temporary file is removed.
class PackageFile {
 public:
  virtual ~PackageFile() = default;
  virtual bool Write(const char* data, std::size_t size, std::wstring& detail) = 0;
  // Back to empty, for a download that starts again.
  virtual bool Restart(std::wstring& detail) = 0;
  // Moves the file written (the very one that was hashed, not whatever now
  // has its temporary name) over the target, replacing a file of that name,
  // and leaves it hidden and temporary.
  virtual bool Commit(std::wstring& detail) = 0;
};

// Runs functions on the UI thread, in order, while it processes messages.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // From any thread.
  virtual void Post(std::function<void()> fn) = 0;
};

// A proxy rule that replaces the agent's own (the machine's ProxyMode policy):
// the system's settings, none, a fixed proxy with its bypass list, or a PAC
// file's answer for each address.
struct ProxyRoute {
  enum class Kind { BuiltIn, System, Direct, Fixed, Pac } kind = Kind::BuiltIn;
  std::wstring server;  // Fixed: host:port or WinINet's scheme=host:port list
  std::wstring bypass;  // Fixed: ';'-separated
  std::wstring pacUrl;  // Pac
};

enum class WorkerPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

class Platform {
 public:
  virtual ~Platform() = default;
  // Made on the UI thread that is to receive the results.
  virtual std::unique_ptr<Dispatcher> NewDispatcher() = 0;
  // direct: no proxy; otherwise the system's proxy settings.
  virtual std::unique_ptr<Connection> NewConnection(bool direct) = 0;
  // Through `route` instead of the agent's rule; a platform that knows no
  // proxies tells only direct from the system's.
  virtual std::unique_ptr<Connection> NewConnectionVia(const ProxyRoute& route) {
    return NewConnection(route.kind == ProxyRoute::Kind::Direct);
  }
  virtual std::unique_ptr<Sha256> NewSha256() = 0;
  virtual bool VerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key) = 0;
  virtual std::unique_ptr<PackageFile> CreatePackageFile(const std::wstring& folder, const std::wstring& name,
                                                         std::wstring& detail) = 0;
  // Where CreatePackageFile(folder, name) commits to.
  virtual std::wstring PackagePath(const std::wstring& folder, const std::wstring& name) = 0;
  // Removes a file; true when none is left under that path.
  virtual bool RemoveFile(const std::wstring& path) = 0;
  // Called on the worker thread when it starts.
  virtual void SetCurrentThreadPriority(WorkerPriority priority) = 0;
  // The running program's folder, with a trailing separator.
  virtual std::wstring ProgramFolder() = 0;
  // The machine's clock, seconds since 1970 UTC; tests set their own.
  virtual std::int64_t UtcNow() { return Now(); }
  static std::int64_t Now();
};

}  // namespace tovi::updater
