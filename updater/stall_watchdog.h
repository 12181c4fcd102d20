// What every transfer of the agent runs under, whatever it fetches (the
// information file, an entry index, a range, a whole package): a connection
// that brings fewer than Timing().stallMinBytes within Timing().stallWindow
// is dropped (WinINet's own time-outs see only silence, never a trickle), and
// so is one past its deadline. A package's deadline follows from its size
// and a minimum average rate (TransferDeadline), so that a server which
// keeps each window just busy enough still cannot hold an unattended run for
// days. Portable: no Windows headers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "updater/platform.h"

namespace tovi::updater {

// How long fetching `bytes` may take at most: Timing().deadlineAllowance
// plus the bytes at Timing().minAverageRate.
std::chrono::milliseconds TransferDeadline(std::int64_t bytes);

// Cancels a connection that has had its time: fewer than minBytes counted
// within a window, or (deadline > 0) the deadline passed. The job itself is
// not cancelled; the caller tells the two apart by Fired(), and a stall from
// the deadline by Late(). Threaded, it keeps time on a thread of its own;
// otherwise its owner calls Poll often (a package's hashing thread does,
// which saves a thread).
class Watchdog {
 public:
  Watchdog(Connection* connection, std::chrono::milliseconds window, std::int64_t minBytes,
           std::chrono::milliseconds deadline, bool threaded);
  // The transfers' own window and floor (Timing()), with a deadline.
  Watchdog(Connection* connection, std::chrono::milliseconds deadline, bool threaded);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Count(std::size_t bytes) { bytes_ += static_cast<std::int64_t>(bytes); }
  bool Fired() const { return fired_.load(); }
  bool Late() const { return late_.load(); }
  std::chrono::milliseconds PollInterval() const;
  // From any one thread at a time.
  void Poll();

 private:
  void Run();

  Connection* connection_;
  std::chrono::milliseconds window_;
  std::int64_t minBytes_;
  std::chrono::milliseconds deadline_;
  std::chrono::steady_clock::time_point start_, windowStart_;
  std::int64_t atWindowStart_ = 0;
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<bool> fired_{false}, late_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A connection whose every read a threaded watchdog counts: what the entry
// index, the ranges and a whole answer read on from them are fetched over.
class WatchedConnection : public Connection {
 public:
  WatchedConnection(Connection& inner, std::chrono::milliseconds deadline)
      : inner_(inner), deadline_(deadline), watchdog_(&inner, deadline, true) {}
  NetStatus Open(const HttpsUrl& url, std::int64_t from, const std::string& ifRange, const Credentials* login,
                 const Credentials* proxyLogin, HttpResponse& response, std::wstring& detail) override {
    return inner_.Open(url, from, ifRange, login, proxyLogin, response, detail);
  }
  NetStatus OpenRange(const HttpsUrl& url, std::int64_t first, std::int64_t last, const std::string& ifRange,
                      const Credentials* login, const Credentials* proxyLogin, HttpResponse& response,
                      std::wstring& detail) override {
    return inner_.OpenRange(url, first, last, ifRange, login, proxyLogin, response, detail);
  }
  NetStatus Read(char* buffer, std::size_t size, std::size_t& got, std::wstring& detail) override {
    NetStatus status = inner_.Read(buffer, size, got, detail);
    if (status == NetStatus::Ok) watchdog_.Count(got);
    return status;
  }
  void Cancel() override { inner_.Cancel(); }
  const Watchdog& Dog() const { return watchdog_; }
  // Why the watchdog dropped the connection, for messages and the log.
  std::wstring Why() const;

 private:
  Connection& inner_;
  std::chrono::milliseconds deadline_;
  Watchdog watchdog_;
};

// "fewer than 32 KiB came in 30 seconds"; "it took longer than N seconds (at
// least R KiB/s on average)".
std::wstring StallText();
std::wstring LateText(std::chrono::milliseconds deadline);

}  // namespace tovi::updater
