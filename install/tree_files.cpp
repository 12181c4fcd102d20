// A tree path's segments, split the same way on every platform.
#include "install/tree_files.h"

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

}  // namespace tovi::tree
