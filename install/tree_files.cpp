// What every platform's tree files share: a path's segments and its full name.
#include "install/tree_files.h"

#include "zip/platform.h"

namespace tovi::tree {

std::vector<std::string> Segments(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > at) out.push_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

std::filesystem::path Root::At(const std::string& rel) const {
  std::filesystem::path p = path_;
  for (const std::string& s : Segments(rel)) p /= zip::PathFromUtf8(s);
  return p;
}

}  // namespace tovi::tree
