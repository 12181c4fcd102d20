#include <windows.h>

#include <utility>

#include "base/win/os_error.h"
#include "base/win/scoped.h"
#include "zip/error.h"
#include "zip/platform.h"

namespace tovi::zip {

namespace {

[[noreturn]] void ThrowLastError(int code, const wchar_t* what, const std::filesystem::path& path) {
  DWORD err = GetLastError();
  ThrowError(code, std::wstring(what) + L": " + win::SystemErrorMessage(err) + L" (" + std::to_wstring(err) + L")",
             PathText(path));
}

}  // namespace

zip_source_t* OpenFileSource(const std::wstring& path, zip_error_t* error) {
  // Wide: zip_open would read a UTF-8 path, which Windows' ANSI calls garble.
  return zip_source_win32w_create(path.c_str(), 0, -1, error);
}

PathKind KindOf(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::kMissing;
    ThrowLastError(kCreateFolder, L"Cannot read the folder", path);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kFolder : PathKind::kFile;
}

std::filesystem::path::string_type SameFileKey(const std::filesystem::path& target) {
  std::wstring key = target.native();
  if (!key.empty())
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, target.c_str(), static_cast<int>(key.size()), key.data(),
                 static_cast<int>(key.size()));
  return key;
}

struct AtomicFile::Handle {
  win::ScopedHandle file;
};

AtomicFile::AtomicFile(const std::filesystem::path& target) : target_(target), file_(std::make_unique<Handle>()) {
  for (int attempt = 0;; ++attempt) {
    temp_ = NewTempPathFor(target);
    // Not shared: nobody reads a file that is still being written.
    file_->file.Reset(CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file_->file) return;
    if (GetLastError() != ERROR_FILE_EXISTS || attempt == 100)
      ThrowLastError(ZIP_ER_TMPOPEN, L"Failure to create temporary file", temp_);
  }
}

AtomicFile::~AtomicFile() {
  if (file_) {
    file_.reset();
    DeleteFileW(temp_.c_str());
  }
}

void AtomicFile::Write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file_->file.Get(), p, chunk, &written, nullptr) || written == 0)
      ThrowLastError(ZIP_ER_WRITE, L"Write error", target_);
    p += written;
    size -= written;
  }
}

void AtomicFile::Commit(bool flush) {
  if (flush && !FlushFileBuffers(file_->file.Get())) ThrowLastError(ZIP_ER_WRITE, L"Write error", target_);
  // Closed here rather than by the owner: a failing close can lose data.
  if (!CloseHandle(file_->file.Take())) ThrowLastError(ZIP_ER_WRITE, L"Write error", target_);
  // Fails on a target that is open without delete sharing, such as a running
  // program: the old file then stays whole and the temporary one goes.
  if (!MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
    ThrowLastError(ZIP_ER_RENAME, L"Replacing the file failed", target_);
  file_.reset();
}

void MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to, int code) {
  // Fails on a file open without delete sharing (a loaded DLL's readers,
  // a scanner): the caller undoes what it moved before.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ThrowLastError(code, L"Moving the file failed", to);
}

void FlushFolder(const std::filesystem::path&) {}

bool RemoveEmptyFolder(const std::filesystem::path& folder) { return RemoveDirectoryW(folder.c_str()) != 0; }

bool RemoveFile(const std::filesystem::path& file) {
  if (DeleteFileW(file.c_str())) return true;
  DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

struct FileLock::Handle {
  win::ScopedHandle file;
};

FileLock::FileLock(const std::filesystem::path& file) : handle_(std::make_unique<Handle>()) {
  // Not shared: a second installer's open fails while this one runs.
  handle_->file.Reset(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle_->file) {
    held_ = true;
    return;
  }
  if (GetLastError() != ERROR_SHARING_VIOLATION) ThrowLastError(ZIP_ER_OPEN, L"Cannot open the lock file", file);
}

FileLock::~FileLock() = default;

void EndProcessNow() {
  TerminateProcess(GetCurrentProcess(), 137);
  ExitProcess(137);
}

}  // namespace tovi::zip
