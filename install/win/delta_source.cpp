#include "install/win/delta_source.h"

#include <vector>

#include "base/text.h"
#include "setup/file_hash.h"
#include "install/transaction.h"
#include "install/tree_files.h"
#include "zip/error.h"

namespace tovi {

namespace {

// A plain file of the tree, reached from the held root without following a
// link on the way or in its place, hashed or read whole.
bool ReadInstalled(const tree::Root& tree, const std::string& path, std::int64_t expected,
                   const std::function<bool(const char*, std::size_t)>& sink) {
  try {
    std::optional<std::uint64_t> size = tree.FileSize(path);
    if (!size || (expected >= 0 && static_cast<std::int64_t>(*size) != expected)) return false;
    std::unique_ptr<tree::Root::HeldFile> file = tree.Hold(path);
    if (!file) return false;
    std::vector<char> buffer(1 << 20);
    std::int64_t read = 0;
    while (std::size_t n = file->Read(buffer.data(), buffer.size())) {
      if (!sink(buffer.data(), n)) return false;
      read += static_cast<std::int64_t>(n);
    }
    return expected < 0 || read == expected;
  } catch (const EipzZip&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<const updater::DeltaSource> InstalledDeltaSource(const std::wstring& installDir,
                                                                 const std::wstring& recordName,
                                                                 const std::string& subfolder, bool treeSecured) {
  if (!treeSecured) return nullptr;
  auto source = std::make_shared<updater::DeltaSource>();
  bool listed = false;
  // Every package's files are candidates: an entry that moved between them
  // is still on the disk.
  for (const InstalledPackage& package : ReadInstallRecord(installDir)) {
    listed = listed || package.name == recordName;
    for (const InstalledFile& file : package.files) {
      source->record.push_back({file.path, static_cast<std::int64_t>(file.size), file.sha256});
    }
  }
  if (!listed) return nullptr;
  source->recordTrusted = true;
  source->subfolder = subfolder;
  std::shared_ptr<const tree::Root> tree;
  try {
    tree = std::make_shared<const tree::Root>(std::filesystem::path(installDir));
  } catch (const EipzZip&) {
    return nullptr;
  }
  source->hashInstalled = [tree](const std::string& path,
                                 std::int64_t expected) -> std::optional<updater::Sha256Digest> {
    std::unique_ptr<TipzFileHash> hash;
    try {
      hash = NewFileSha256();
    } catch (...) {
      return std::nullopt;
    }
    bool ok = ReadInstalled(*tree, path, expected, [&](const char* data, std::size_t n) {
      hash->Update(data, n);
      return true;
    });
    if (!ok) return std::nullopt;
    return hash->Final();
  };
  source->readInstalled = [tree](const std::string& path, const std::function<bool(const char*, std::size_t)>& sink) {
    return ReadInstalled(*tree, path, -1, sink);
  };
  return source;
}

}  // namespace tovi
