// How the operating-system descriptions are joined. Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovi {

// "<product> <32位|64位> <release id>"; a missing part leaves its place empty
// and both blanks stay.
std::wstring JoinOSProductText(std::wstring_view productName, bool win64, std::wstring_view releaseId);

// "major,minor,build,platform,service pack": five fields, the last empty
// without a service pack.
std::wstring JoinOSVersionText(uint32_t major, uint32_t minor, uint32_t build, uint32_t platform,
                               std::wstring_view servicePack);

}  // namespace tovi
