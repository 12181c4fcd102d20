#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "zip/error.h"
#include "zip/platform.h"

namespace tovi::zip {

namespace {

[[noreturn]] void ThrowSystem(int code, const wchar_t* what, int err, const std::filesystem::path& path) {
  ThrowError(code, std::wstring(what) + L": " + Utf8ToWide(std::strerror(err)), PathText(path));
}

}  // namespace

zip_source_t* OpenFileSource(const std::wstring& path, zip_error_t* error) {
  return zip_source_file_create(WideToUtf8(path).c_str(), 0, -1, error);
}

PathKind KindOf(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PathKind::kMissing;
    ThrowSystem(kCreateFolder, L"Cannot read the folder", errno, path);
  }
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kFile;
}

std::filesystem::path::string_type SameFileKey(const std::filesystem::path& target) { return target.native(); }

struct AtomicFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

AtomicFile::AtomicFile(const std::filesystem::path& target) : target_(target), file_(std::make_unique<Handle>()) {
  for (int attempt = 0;; ++attempt) {
    temp_ = NewTempPathFor(target);
    file_->fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file_->fd >= 0) return;
    if (errno != EEXIST || attempt == 100) ThrowSystem(ZIP_ER_TMPOPEN, L"Failure to create temporary file", errno, temp_);
  }
}

AtomicFile::~AtomicFile() {
  if (file_) {
    file_.reset();
    ::unlink(temp_.c_str());
  }
}

void AtomicFile::Write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(file_->fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystem(ZIP_ER_WRITE, L"Write error", errno, target_);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void AtomicFile::Commit(bool flush) {
  if (flush && ::fsync(file_->fd) != 0) ThrowSystem(ZIP_ER_WRITE, L"Write error", errno, target_);
  int fd = std::exchange(file_->fd, -1);
  if (::close(fd) != 0) ThrowSystem(ZIP_ER_WRITE, L"Write error", errno, target_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) ThrowSystem(ZIP_ER_RENAME, L"Replacing the file failed", errno, target_);
  file_.reset();
}

void MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to, int code) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowSystem(code, L"Moving the file failed", errno, to);
}

void FlushFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // gone: nothing of it to keep
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) ThrowSystem(ZIP_ER_WRITE, L"Write error", err, folder);
}

bool RemoveEmptyFolder(const std::filesystem::path& folder) { return ::rmdir(folder.c_str()) == 0; }

bool RemoveFile(const std::filesystem::path& file) { return ::unlink(file.c_str()) == 0 || errno == ENOENT; }

struct FileLock::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

FileLock::FileLock(const std::filesystem::path& file) : handle_(std::make_unique<Handle>()) {
  handle_->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (handle_->fd < 0) ThrowSystem(ZIP_ER_OPEN, L"Cannot open the lock file", errno, file);
  held_ = ::flock(handle_->fd, LOCK_EX | LOCK_NB) == 0;
}

FileLock::~FileLock() = default;

void EndProcessNow() {
  ::raise(SIGKILL);
  ::_exit(137);
}

}  // namespace tovi::zip
