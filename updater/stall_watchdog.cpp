#include "updater/stall_watchdog.h"

#include <algorithm>

#include "updater/transfer.h"

namespace tovi::updater {

std::chrono::milliseconds TransferDeadline(std::int64_t bytes) {
  const TransferTiming& t = Timing();
  std::int64_t rate = std::max<std::int64_t>(t.minAverageRate, 1);
  // In milliseconds without overflow up to the 1 TiB a package may have.
  return t.deadlineAllowance + std::chrono::milliseconds(std::max<std::int64_t>(bytes, 0) / rate * 1000 +
                                                         std::max<std::int64_t>(bytes, 0) % rate * 1000 / rate);
}

Watchdog::Watchdog(Connection* connection, std::chrono::milliseconds window, std::int64_t minBytes,
                   std::chrono::milliseconds deadline, bool threaded)
    : connection_(connection), window_(window), minBytes_(minBytes), deadline_(deadline),
      start_(std::chrono::steady_clock::now()), windowStart_(start_) {
  if (threaded) thread_ = std::thread([this] { Run(); });
}

Watchdog::Watchdog(Connection* connection, std::chrono::milliseconds deadline, bool threaded)
    : Watchdog(connection, Timing().stallWindow, Timing().stallMinBytes, deadline, threaded) {}

Watchdog::~Watchdog() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::chrono::milliseconds Watchdog::PollInterval() const {
  auto shortest = deadline_.count() > 0 ? std::min(window_, deadline_) : window_;
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void Watchdog::Poll() {
  if (fired_) return;
  auto now = std::chrono::steady_clock::now();
  bool late = deadline_.count() > 0 && now >= start_ + deadline_;
  if (!late && now < windowStart_ + window_) return;
  if (late || bytes_.load() - atWindowStart_ < minBytes_) {
    late_ = late;
    fired_ = true;
    connection_->Cancel();
    return;
  }
  windowStart_ = now;
  atWindowStart_ = bytes_.load();
}

void Watchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!fired_) {
    if (wake_.wait_for(lock, PollInterval(), [this] { return stop_; })) return;
    Poll();
  }
}

std::wstring StallText() {
  return L"fewer than " + std::to_wstring(Timing().stallMinBytes / 1024) + L" KiB came in " +
         std::to_wstring(Timing().stallWindow.count() / 1000) + L" seconds";
}

std::wstring LateText(std::chrono::milliseconds deadline) {
  return L"it took longer than " + std::to_wstring((deadline.count() + 999) / 1000) + L" seconds (at least " +
         std::to_wstring(Timing().minAverageRate / 1024) + L" KiB/s on average)";
}

std::wstring WatchedConnection::Why() const { return watchdog_.Late() ? LateText(deadline_) : StallText(); }

}  // namespace tovi::updater
