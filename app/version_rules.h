// Version numbers as the install sequence compares them. Portable.
#pragma once

#include <optional>
#include <string_view>

namespace tovi {

// Compares dotted version numbers part by part as numbers; a missing part
// counts as 0 (1.0 equals 1.0.0, 1.10 is above 1.9). Empty when either is no
// version (empty, a part without digits, a part that is not all digits).
std::optional<int> CompareVersionNumbers(std::wstring_view a, std::wstring_view b);

}  // namespace tovi
