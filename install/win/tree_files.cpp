#include <windows.h>

#include <utility>

#include "base/text.h"
#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "install/tree_files.h"
#include "zip/error.h"

namespace tovi::tree {

namespace {

using win::ScopedHandle;

[[noreturn]] void ThrowLastError(int code, const wchar_t* what, const std::filesystem::path& path) {
  DWORD err = GetLastError();
  zip::ThrowError(code, std::wstring(what) + L": " + win::SystemErrorMessage(err) + L" (" + std::to_wstring(err) + L")",
                  zip::PathText(path));
}

[[noreturn]] void ThrowLink(const std::filesystem::path& path) {
  zip::ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(path));
}

bool Missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// A folder on the way cannot be opened. Users may read the tree, so one may
// hold a folder of it open without sharing: busy, as when another
// installation holds the lock, and the same run succeeds once it is let go.
[[noreturn]] void ThrowFolderError(const std::filesystem::path& path) {
  if (GetLastError() == ERROR_SHARING_VIOLATION)
    zip::ThrowError(zip::kInstallBusy, L"The folder is held open by another program", zip::PathText(path));
  ThrowLastError(zip::kCreateFolder, L"Cannot open the folder", path);
}

// What the name shows without following it. Wine shows a Unix link to a
// folder here (and only here) as a reparse point.
PathKind KindByName(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (Missing(GetLastError())) return PathKind::kMissing;
    ThrowLastError(zip::kCreateFolder, L"Cannot read the folder", path);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kFolder : PathKind::kFile;
}

// The folder itself, never what a reparse point there names, listed and
// held: without delete sharing nobody renames or replaces it meanwhile.
ScopedHandle OpenFolderHeld(const std::filesystem::path& path) {
  return ScopedHandle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// A held folder judged by its handle and by its name.
PathKind JudgeFolder(const ScopedHandle& h, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) ThrowLastError(zip::kCreateFolder, L"Cannot read the folder", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return PathKind::kFile;
  return KindByName(path);
}

}  // namespace

struct Root::Impl {
  ScopedHandle root;

  // Every folder on the way to the last segment, each opened without
  // following and held until `held` goes. `way` tells why it stopped.
  bool Walk(const std::filesystem::path& base, const std::vector<std::string>& segments, std::size_t count,
            std::vector<ScopedHandle>& held, PathKind& way) const {
    way = PathKind::kFolder;
    std::filesystem::path p = base;
    for (std::size_t i = 0; i < count; ++i) {
      p /= zip::PathFromUtf8(segments[i]);
      ScopedHandle h = OpenFolderHeld(p);
      if (!h) {
        DWORD err = GetLastError();
        if (Missing(err)) {
          way = KindByName(p) == PathKind::kLink ? PathKind::kLink : PathKind::kMissing;
          return false;
        }
        if (err == ERROR_DIRECTORY) {
          way = KindByName(p);
          return false;
        }
        ThrowFolderError(p);
      }
      way = JudgeFolder(h, p);
      if (way != PathKind::kFolder) return false;
      held.push_back(std::move(h));
    }
    return true;
  }

  // Holds the way to `rel`'s last segment; kLinkOnTheWay for a link there,
  // `code` when a folder is missing.
  void WayOrThrow(const std::filesystem::path& base, const std::string& rel, std::vector<ScopedHandle>& held,
                  int code, const std::filesystem::path& shown) const {
    std::vector<std::string> segments = Segments(rel);
    if (segments.empty()) zip::ThrowError(code, L"No path below the folder", zip::PathText(shown));
    PathKind way;
    if (Walk(base, segments, segments.size() - 1, held, way)) return;
    if (way == PathKind::kLink) ThrowLink(shown);
    zip::ThrowError(code, L"The folder is not there", zip::PathText(shown));
  }
};

Root::Root(const std::filesystem::path& root) : path_(root), impl_(std::make_unique<Impl>()) {
  impl_->root = OpenFolderHeld(root);
  if (!impl_->root) {
    DWORD err = GetLastError();
    if (KindByName(root) == PathKind::kLink) ThrowLink(root);
    SetLastError(err);
    ThrowFolderError(root);
  }
  switch (JudgeFolder(impl_->root, root)) {
    case PathKind::kFolder: return;
    case PathKind::kLink: ThrowLink(root);
    default: zip::ThrowError(zip::kCreateFolder, L"Not a folder", zip::PathText(root));
  }
}

Root::~Root() = default;

PathKind Root::Kind(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  if (segments.empty()) return PathKind::kFolder;
  std::vector<ScopedHandle> held;
  PathKind way;
  if (!impl_->Walk(path_, segments, segments.size() - 1, held, way)) return way;
  return KindByName(At(rel));
}

std::optional<std::uint64_t> Root::FileSize(const std::string& rel) const {
  if (Kind(rel) != PathKind::kFile) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(At(rel).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void Root::MakeFolder(const std::string& rel, int code) const {
  std::vector<ScopedHandle> held;
  impl_->WayOrThrow(path_, rel, held, code, At(rel));
  if (CreateDirectoryW(At(rel).c_str(), nullptr)) return;
  DWORD err = GetLastError();
  PathKind kind = KindByName(At(rel));
  if (kind == PathKind::kFolder) return;
  if (kind == PathKind::kLink) ThrowLink(At(rel));
  SetLastError(err);
  ThrowLastError(code, L"Cannot create folder", At(rel));
}

void Root::Move(const std::string& from, const std::string& to, int code) const {
  std::vector<ScopedHandle> held;
  impl_->WayOrThrow(path_, from, held, code, At(from));
  impl_->WayOrThrow(path_, to, held, code, At(to));
  if (KindByName(At(from)) == PathKind::kLink || KindByName(At(to)) == PathKind::kLink) ThrowLink(At(to));
  // Both ways are held, so the names reach what was judged. Written through:
  // the commit point and the record are on the disk before success is told.
  if (!MoveFileExW(At(from).c_str(), At(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ThrowLastError(code, L"Moving the file failed", At(to));
}

bool Root::RemoveFile(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  std::vector<ScopedHandle> held;
  PathKind way;
  if (!impl_->Walk(path_, segments, segments.size() - 1, held, way)) {
    if (way == PathKind::kLink) ThrowLink(At(rel));
    return true;
  }
  // A link there is removed as a link: DeleteFileW does not follow it.
  if (DeleteFileW(At(rel).c_str())) return true;
  return Missing(GetLastError());
}

bool Root::RemoveEmptyFolder(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  if (segments.empty()) return false;
  std::vector<ScopedHandle> held;
  PathKind way;
  if (!impl_->Walk(path_, segments, segments.size() - 1, held, way) || KindByName(At(rel)) != PathKind::kFolder)
    return false;
  return RemoveDirectoryW(At(rel).c_str()) != 0;
}

namespace {

// Everything below `folder`, whose way is held; links are removed as links.
bool EmptyFolder(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return Missing(GetLastError()) || GetLastError() == ERROR_NO_MORE_FILES;
  bool clean = true;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::filesystem::path p = folder / name;
    DWORD a = found.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ScopedHandle h = OpenFolderHeld(p);
      clean = h && JudgeFolder(h, p) == PathKind::kFolder && EmptyFolder(p) && (h.Reset(), RemoveDirectoryW(p.c_str())) &&
              clean;
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
      clean = (RemoveDirectoryW(p.c_str()) || DeleteFileW(p.c_str())) && clean;
    } else {
      clean = DeleteFileW(p.c_str()) && clean;
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return clean;
}

}  // namespace

bool Root::RemoveTree(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  std::vector<ScopedHandle> held;
  PathKind way;
  if (!impl_->Walk(path_, segments, segments.size() - 1, held, way)) return way == PathKind::kMissing;
  std::filesystem::path p = At(rel);
  switch (KindByName(p)) {
    case PathKind::kMissing: return true;
    case PathKind::kFolder: break;
    case PathKind::kLink: return RemoveDirectoryW(p.c_str()) || DeleteFileW(p.c_str());
    case PathKind::kFile: return DeleteFileW(p.c_str()) != 0;
  }
  bool clean;
  {
    ScopedHandle h = OpenFolderHeld(p);
    if (!h || JudgeFolder(h, p) != PathKind::kFolder) return false;
    clean = EmptyFolder(p);
  }
  return RemoveDirectoryW(p.c_str()) && clean;
}

std::vector<std::string> Root::List(const std::string& rel) const {
  std::vector<std::string> names;
  std::vector<std::string> segments = Segments(rel);
  std::vector<ScopedHandle> held;
  PathKind way;
  if (!impl_->Walk(path_, segments, segments.size(), held, way)) return names;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW((At(rel) / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(WideToUtf8(name));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

void Root::FlushFolder(const std::string&) const {}

namespace {

struct WinLock : Root::Lock {
  ScopedHandle file;
};

struct WinHeld : Root::HeldFile {
  ScopedHandle file;
  std::filesystem::path path;
  std::size_t Read(void* buffer, std::size_t size) override {
    DWORD got = 0;
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!ReadFile(file.Get(), buffer, chunk, &got, nullptr)) ThrowLastError(ZIP_ER_READ, L"Read error", path);
    return got;
  }
};

}  // namespace

std::optional<std::string> Root::Read(const std::string& rel) const {
  std::unique_ptr<HeldFile> file = Hold(rel);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  while (std::size_t n = file->Read(buffer, sizeof buffer)) text.append(buffer, n);
  return text;
}

void Root::WriteDurably(const std::string& rel, const std::string& text) const {
  std::vector<ScopedHandle> held;
  impl_->WayOrThrow(path_, rel, held, ZIP_ER_TMPOPEN, At(rel));
  std::filesystem::path target = At(rel), temp;
  ScopedHandle file;
  for (int attempt = 0; !file; ++attempt) {
    temp = zip::NewTempPathFor(target);
    file.Reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && (GetLastError() != ERROR_FILE_EXISTS || attempt == 100))
      ThrowLastError(ZIP_ER_TMPOPEN, L"Failure to create temporary file", target);
  }
  DWORD written = 0;
  bool ok = text.empty() || (WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                             written == text.size());
  ok = ok && FlushFileBuffers(file.Get()) && CloseHandle(file.Take());
  // Written through: this rename is the commit point.
  if (!ok || KindByName(target) == PathKind::kLink ||
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    file.Reset();
    DeleteFileW(temp.c_str());
    SetLastError(err);
    ThrowLastError(ZIP_ER_WRITE, L"Write error", target);
  }
}

std::unique_ptr<Root::Lock> Root::TakeLock(const std::string& rel) const {
  std::vector<ScopedHandle> held;
  impl_->WayOrThrow(path_, rel, held, ZIP_ER_OPEN, At(rel));
  if (KindByName(At(rel)) == PathKind::kLink) ThrowLink(At(rel));
  auto lock = std::make_unique<WinLock>();
  // Not shared: a second installer's open fails while this one runs.
  lock->file.Reset(CreateFileW(At(rel).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (lock->file) return lock;
  if (GetLastError() != ERROR_SHARING_VIOLATION) ThrowLastError(ZIP_ER_OPEN, L"Cannot open the lock file", At(rel));
  return nullptr;
}

std::unique_ptr<Root::HeldFile> Root::Hold(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  if (segments.empty()) return nullptr;
  std::vector<ScopedHandle> held;
  PathKind way;
  if (!impl_->Walk(path_, segments, segments.size() - 1, held, way) || KindByName(At(rel)) != PathKind::kFile)
    return nullptr;
  auto file = std::make_unique<WinHeld>();
  file->path = At(rel);
  // Read sharing only: nobody writes, renames or deletes it while held.
  file->file.Reset(CreateFileW(file->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file->file) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file->file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return nullptr;
  return file;
}

}  // namespace tovi::tree
