#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "base/text.h"
#include "zip/entry_name.h"
#include "zip/platform.h"

namespace tovi::zip {

zip_t* OpenArchive(const std::wstring& path, zip_error_t* error) {
  zip_source_t* source = OpenArchiveSource(path, error);
  if (!source) return nullptr;
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, error);
  if (!archive) zip_source_free(source);
  return archive;
}

std::filesystem::path PathFromUtf8(const std::string& utf8) { return std::filesystem::u8path(utf8); }

std::wstring PathText(const std::filesystem::path& path) { return Utf8ToWide(path.u8string()); }

std::filesystem::path NewTempPathFor(const std::filesystem::path& target) {
  // A per-process start from the clock keeps two extractions into one folder
  // apart; the counter keeps this process's own files apart.
  static std::atomic<unsigned> counter{static_cast<unsigned>(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 2654435761u)};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x", counter.fetch_add(1));
  std::filesystem::path temp = target;
  temp += suffix;
  temp += kTempSuffix;
  return temp;
}

}  // namespace tovi::zip
