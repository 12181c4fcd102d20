#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/text.h"
#include "zip/buffered_source.h"
#include "zip/entry_name.h"
#include "zip/platform.h"

namespace tovi::zip {

zip_source_t* OpenArchiveSource(const std::wstring& path, zip_error_t* error) {
  // libzip reads an entry in pieces of a few KB and seeks before each one.
  constexpr std::size_t kReadBuffer = 1 << 20;
  zip_source_t* file = OpenFileSource(path, error);
  return file ? BufferedSource(file, kReadBuffer, error) : nullptr;
}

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
  // apart; the counter keeps this process's own files apart. A name of its
  // own, not the target's with an ending: that could pass the longest name
  // a folder takes.
  static std::atomic<unsigned> counter{static_cast<unsigned>(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 2654435761u)};
  char name[16];
  std::snprintf(name, sizeof name, "%08x", counter.fetch_add(1));
  return target.parent_path() / (name + std::string(kTempSuffix));
}

}  // namespace tovi::zip
