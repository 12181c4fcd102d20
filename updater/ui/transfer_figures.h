// The figures of a download as a person reads them: sizes and rates in KB or
// MB with one decimal, a rate smoothed over the last few seconds, and the
// time left from it. Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/ui/upgrade_texts.h"

namespace tovi::updater {

// "0.0 KB", "512.5 KB", "3.2 MB", "1.4 GB" (1 KB = 1024 bytes).
std::wstring FormatSize(std::int64_t bytes);
// FormatSize of the bytes per second, followed by "/s".
std::wstring FormatRate(double bytesPerSecond);
// Whole seconds, rounded up, below a minute ("45 s"); minutes and seconds in
// steps of 5 s above ("2 min 05 s"), so the figure does not flicker.
std::wstring FormatTimeLeft(double seconds, const UpgradeTexts& texts);

class TransferFigures {
 public:
  // The bytes in after `seconds` since the transfer began. Samples come in
  // order; those closer than a tenth of a second to the last one counted
  // are held over to the next.
  void Add(double seconds, std::int64_t bytes);

  // Smoothed bytes per second; empty until a second has passed since the
  // first byte and more have come in since.
  std::optional<double> Rate() const;
  // Seconds until `remaining` more bytes are in at that rate; empty while
  // there is no rate or no byte has come in for 5 s.
  std::optional<double> SecondsLeft(std::int64_t remaining) const;

 private:
  bool started_ = false;
  double originSeconds_ = 0;
  std::int64_t originBytes_ = 0;
  double lastSeconds_ = 0;
  std::int64_t lastBytes_ = 0;
  double lastMoveSeconds_ = 0;
  double rate_ = 0;
  bool estimating_ = false;
};

}  // namespace tovi::updater
