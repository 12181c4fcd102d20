#include "updater/ui/transfer_figures.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace tovi::updater {
namespace {

// Long enough that one slow read does not swing the time left, short enough
// that a real change of speed shows within a few seconds.
constexpr double kTimeConstant = 3.0;
constexpr double kWarmUp = 1.0;
constexpr double kMinStep = 0.1;
// No byte for this long: the transfer stands still and no time is given.
constexpr double kStalled = 5.0;

// Tenths, halves rounded up, the same way for the figure and for the choice
// of its unit.
long long Tenths(double value) { return std::llround(value * 10); }

std::wstring OneDecimal(long long tenths, const wchar_t* unit) {
  return std::to_wstring(tenths / 10) + L"." + std::to_wstring(tenths % 10) + L" " + unit;
}

}  // namespace

std::wstring FormatSize(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  // The unit is chosen after rounding, so 1023.96 KB reads "1.0 MB".
  double kb = static_cast<double>(bytes) / 1024.0;
  if (Tenths(kb) < 1024 * 10) return OneDecimal(Tenths(kb), L"KB");
  double mb = kb / 1024.0;
  if (Tenths(mb) < 1024 * 10) return OneDecimal(Tenths(mb), L"MB");
  return OneDecimal(Tenths(mb / 1024.0), L"GB");
}

std::wstring FormatRate(double bytesPerSecond) {
  if (!(bytesPerSecond > 0)) bytesPerSecond = 0;
  return FormatSize(static_cast<std::int64_t>(bytesPerSecond + 0.5)) + L"/s";
}

std::wstring FormatTimeLeft(double seconds, const UpgradeTexts& texts) {
  if (!(seconds > 0)) seconds = 0;
  // Beyond a day the figure means nothing more than "long".
  if (seconds > 99 * 60 * 60) seconds = 99 * 60 * 60;
  auto whole = static_cast<long long>(std::ceil(seconds));
  if (whole < 60) return FillIn(texts.seconds, {std::to_wstring(whole)});
  whole = (whole + 4) / 5 * 5;
  wchar_t ss[8];
  std::swprintf(ss, 8, L"%02lld", whole % 60);
  return FillIn(texts.minutes, {std::to_wstring(whole / 60), ss});
}

void TransferFigures::Add(double seconds, std::int64_t bytes) {
  if (!started_) {
    // Counted from the first byte: the time spent connecting says nothing
    // about the line's speed.
    if (bytes <= 0) return;
    started_ = true;
    originSeconds_ = lastSeconds_ = lastMoveSeconds_ = seconds;
    originBytes_ = lastBytes_ = bytes;
    return;
  }
  double dt = seconds - lastSeconds_;
  if (dt < kMinStep) return;
  if (!estimating_) {
    // The first estimate is the average over the first second; after that
    // each step moves the rate part of the way towards what the step saw.
    if (seconds - originSeconds_ < kWarmUp || bytes <= originBytes_) return;
    rate_ = static_cast<double>(bytes - originBytes_) / (seconds - originSeconds_);
    estimating_ = true;
  } else {
    double alpha = 1.0 - std::exp(-dt / kTimeConstant);
    rate_ += alpha * (static_cast<double>(bytes - lastBytes_) / dt - rate_);
  }
  if (bytes > lastBytes_) lastMoveSeconds_ = seconds;
  lastSeconds_ = seconds;
  lastBytes_ = bytes;
}

std::optional<double> TransferFigures::Rate() const {
  if (!estimating_) return std::nullopt;
  return rate_;
}

std::optional<double> TransferFigures::SecondsLeft(std::int64_t remaining) const {
  if (!estimating_ || lastSeconds_ - lastMoveSeconds_ >= kStalled || !(rate_ > 0)) return std::nullopt;
  if (remaining <= 0) return 0.0;
  return static_cast<double>(remaining) / rate_;
}

}  // namespace tovi::updater
