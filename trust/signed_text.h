// The plain signed text the trust files share with the information file:
// UTF-8, LF only, "key: value" lines in a fixed order, the last one
// "signature: <128 hex>" over every byte before it. Internal to trust/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/infofile.h"

namespace tovi::trust::detail {

struct Line {
  int number = 0;
  std::string_view key, value;
};

struct SignedText {
  std::vector<Line> lines;  // before the signature line
  std::size_t signedLength = 0;
  updater::P256Signature signature{};
};

// Splits `bytes` into lines and takes the last one's signature (canonical
// low-S r||s); "why" on anything else.
std::optional<SignedText> SplitSigned(std::string_view bytes, std::size_t maxSize, std::string& why);

bool LowerHex(std::string_view s, std::size_t digits);
// Space-separated fields, exactly `count` of them, none empty.
bool Fields(std::string_view value, std::size_t count, std::vector<std::string_view>& out);
std::string AtLine(int number, std::string_view why);

}  // namespace tovi::trust::detail
