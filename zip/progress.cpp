#include "zip/progress.h"

#include <algorithm>

namespace tovi::zip {

std::int32_t PercentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 100;
  done = std::clamp<std::int64_t>(done, 0, total);
  if (done == total) return 100;
  // Past 92 PB done * 100 overflows: scale both down, a rounding step of no
  // consequence at that size, and never 100 before the end.
  while (done > INT64_MAX / 100) {
    done >>= 1;
    total >>= 1;
  }
  return std::min(static_cast<std::int32_t>(done * 100 / total), 99);
}

bool ProgressThrottle::Due(std::int64_t done, Clock::time_point now, std::int32_t& percent) {
  std::int32_t p = std::min(PercentOf(done, total_), 99);
  p = std::max(p, last_);
  bool due = p > last_ || now - lastAt_ >= heartbeat_;
  if (!due) return false;
  last_ = p;
  lastAt_ = now;
  percent = p;
  return true;
}

}  // namespace tovi::zip
