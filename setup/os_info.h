// Descriptions of the running Windows, for the machine identity.
#pragma once

#include <string>

namespace tovi {

// The registry's product name, the bitness word "32位" or "64位" and the
// release id, joined by blanks; empty when the version key cannot be opened.
std::wstring GetOSProductText();

// Major, minor, build, platform id and service-pack text joined by ",";
// empty when the version query fails.
std::wstring GetOSVersionText();

}  // namespace tovi
