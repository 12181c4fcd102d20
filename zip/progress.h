// When extraction reports its progress. Portable: no Windows headers.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovi::zip {

// Whole percentage of total, rounded down; 100 for an empty total.
std::int32_t PercentOf(std::int64_t done, std::int64_t total);

// Decides which progress readings reach the handler: a new whole percentage,
// or the same one again once `heartbeat` has passed, so a handler that pumps
// window messages keeps the window alive through a slow stretch. Never more
// than about once a percent or once a heartbeat. The percentage never goes
// back, and 100 is held back for Finish: the last file is not in place until
// extraction is complete.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHeartbeat{50};

  explicit ProgressThrottle(std::int64_t total, std::chrono::milliseconds heartbeat = kHeartbeat)
      : total_(total), heartbeat_(heartbeat) {}

  // True when a report with `percent` is due at `now`; the caller then reports it.
  bool Due(std::int64_t done, Clock::time_point now, std::int32_t& percent);
  // The percentage of the last report; -1 before the first.
  std::int32_t Last() const { return last_; }

 private:
  std::int64_t total_;
  std::chrono::milliseconds heartbeat_;
  std::int32_t last_ = -1;
  Clock::time_point lastAt_{};
};

}  // namespace tovi::zip
