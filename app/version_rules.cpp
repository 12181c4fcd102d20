#include "app/version_rules.h"

#include <vector>

namespace tovi {
namespace {

// Parts without leading zeros, so that long numbers compare as texts.
bool Split(std::wstring_view v, std::vector<std::wstring_view>& parts) {
  if (v.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find(L'.', start);
    std::wstring_view part = v.substr(start, dot == std::wstring_view::npos ? v.npos : dot - start);
    if (part.empty()) return false;
    for (wchar_t c : part) {
      if (c < L'0' || c > L'9') return false;
    }
    while (part.size() > 1 && part.front() == L'0') part.remove_prefix(1);
    parts.push_back(part);
    if (dot == std::wstring_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<int> CompareVersionNumbers(std::wstring_view a, std::wstring_view b) {
  std::vector<std::wstring_view> pa, pb;
  if (!Split(a, pa) || !Split(b, pb)) return std::nullopt;
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    std::wstring_view x = i < pa.size() ? pa[i] : L"0";
    std::wstring_view y = i < pb.size() ? pb[i] : L"0";
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y)) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace tovi
