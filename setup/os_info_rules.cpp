#include "setup/os_info_rules.h"

namespace tovi {

std::wstring JoinOSProductText(std::wstring_view productName, bool win64, std::wstring_view releaseId) {
  std::wstring text(productName);
  text += win64 ? L" 64位 " : L" 32位 ";
  text += releaseId;
  return text;
}

std::wstring JoinOSVersionText(uint32_t major, uint32_t minor, uint32_t build, uint32_t platform,
                               std::wstring_view servicePack) {
  std::wstring text;
  for (uint32_t n : {major, minor, build, platform}) text += std::to_wstring(n) + L',';
  text += servicePack;
  return text;
}

}  // namespace tovi
