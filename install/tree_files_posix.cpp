#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "install/tree_files.h"
#include "zip/error.h"

namespace tovi::tree {

namespace {

[[noreturn]] void ThrowSystem(int code, const wchar_t* what, int err, const std::filesystem::path& path) {
  zip::ThrowError(code, std::wstring(what) + L": " + Utf8ToWide(std::strerror(err)), zip::PathText(path));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Take() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

PathKind KindAt(int folder, const std::string& name, const std::filesystem::path& shown) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PathKind::kMissing;
    ThrowSystem(zip::kCreateFolder, L"Cannot read the folder", errno, shown);
  }
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kFile;
}

}  // namespace

struct Root::Impl {
  Fd root;

  // The folder that holds the last segment, opened from the root one folder
  // at a time. `way` tells why there is none.
  Fd Parent(const std::vector<std::string>& segments, PathKind& way, const std::filesystem::path& shown) const {
    way = PathKind::kFolder;
    Fd at(::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
    if (!at) ThrowSystem(zip::kCreateFolder, L"Cannot open the folder", errno, shown);
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      Fd next(::openat(at.Get(), segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        int err = errno;
        if (err == ENOENT) {
          way = PathKind::kMissing;
        } else if (err == ELOOP || err == ENOTDIR) {
          way = KindAt(at.Get(), segments[i], shown);
          if (way == PathKind::kFolder) ThrowSystem(zip::kCreateFolder, L"Cannot open the folder", err, shown);
        } else {
          ThrowSystem(zip::kCreateFolder, L"Cannot open the folder", err, shown);
        }
        return {};
      }
      at = std::move(next);
    }
    return at;
  }

  // The parent of `rel` and its last name; raises kLinkOnTheWay for a link
  // on the way and `code` for anything else that is not a folder.
  Fd ParentOrThrow(const std::string& rel, std::string& name, int code, const std::filesystem::path& shown) const {
    std::vector<std::string> segments = Segments(rel);
    if (segments.empty()) zip::ThrowError(code, L"No path below the folder", zip::PathText(shown));
    name = segments.back();
    PathKind way;
    Fd parent = Parent(segments, way, shown);
    if (way == PathKind::kLink)
      zip::ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(shown));
    if (!parent) ThrowSystem(code, L"The folder is not there", ENOENT, shown);
    return parent;
  }

  Fd OpenFolder(const std::string& rel, const std::filesystem::path& shown) const {
    if (Segments(rel).empty()) return Fd(::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> segments = Segments(rel);
    PathKind way;
    Fd parent = Parent(segments, way, shown);
    if (!parent) return {};
    return Fd(::openat(parent.Get(), segments.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
};

Root::Root(const std::filesystem::path& root) : path_(root), impl_(std::make_unique<Impl>()) {
  impl_->root = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!impl_->root) {
    int err = errno;
    if (err == ELOOP || (err == ENOTDIR && zip::KindOf(root) == PathKind::kLink))
      zip::ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(root));
    ThrowSystem(zip::kCreateFolder, L"Cannot open the folder", err, root);
  }
}

Root::~Root() = default;

PathKind Root::Kind(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  if (segments.empty()) return PathKind::kFolder;
  PathKind way;
  Fd parent = impl_->Parent(segments, way, At(rel));
  if (!parent) return way;
  return KindAt(parent.Get(), segments.back(), At(rel));
}

std::optional<std::uint64_t> Root::FileSize(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  PathKind way;
  Fd parent = segments.empty() ? Fd() : impl_->Parent(segments, way, At(rel));
  struct stat st;
  if (!parent || ::fstatat(parent.Get(), segments.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void Root::MakeFolder(const std::string& rel, int code) const {
  std::string name;
  Fd parent = impl_->ParentOrThrow(rel, name, code, At(rel));
  if (::mkdirat(parent.Get(), name.c_str(), 0755) == 0) return;
  int err = errno;
  PathKind kind = KindAt(parent.Get(), name, At(rel));
  if (kind == PathKind::kFolder) return;
  if (kind == PathKind::kLink)
    zip::ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(At(rel)));
  ThrowSystem(code, L"Cannot create folder", err, At(rel));
}

void Root::Move(const std::string& from, const std::string& to, int code) const {
  std::string fromName, toName;
  Fd fromParent = impl_->ParentOrThrow(from, fromName, code, At(from));
  Fd toParent = impl_->ParentOrThrow(to, toName, code, At(to));
  // A link where the target goes would be replaced, not followed; a link
  // being moved would carry its target's name into the tree.
  if (KindAt(fromParent.Get(), fromName, At(from)) == PathKind::kLink ||
      KindAt(toParent.Get(), toName, At(to)) == PathKind::kLink)
    zip::ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(At(to)));
  if (::renameat(fromParent.Get(), fromName.c_str(), toParent.Get(), toName.c_str()) != 0)
    ThrowSystem(code, L"Moving the file failed", errno, At(to));
}

bool Root::RemoveFile(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  PathKind way;
  Fd parent = impl_->Parent(segments, way, At(rel));
  if (way == PathKind::kLink)
    zip::ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(At(rel)));
  if (!parent) return true;
  return ::unlinkat(parent.Get(), segments.back().c_str(), 0) == 0 || errno == ENOENT;
}

bool Root::RemoveEmptyFolder(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  if (segments.empty()) return false;
  PathKind way;
  Fd parent = impl_->Parent(segments, way, At(rel));
  if (!parent || KindAt(parent.Get(), segments.back(), At(rel)) != PathKind::kFolder) return false;
  return ::unlinkat(parent.Get(), segments.back().c_str(), AT_REMOVEDIR) == 0;
}

namespace {

// Everything below the open folder, never following a link; closes it.
bool EmptyFolder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool clean = true;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      clean = sub >= 0 && EmptyFolder(sub) && ::unlinkat(::dirfd(dir), n.c_str(), AT_REMOVEDIR) == 0 && clean;
    } else {
      clean = ::unlinkat(::dirfd(dir), n.c_str(), 0) == 0 && clean;
    }
  }
  ::closedir(dir);
  return clean;
}

}  // namespace

bool Root::RemoveTree(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  PathKind way;
  Fd parent = impl_->Parent(segments, way, At(rel));
  if (!parent) return way == PathKind::kMissing;
  switch (KindAt(parent.Get(), segments.back(), At(rel))) {
    case PathKind::kMissing: return true;
    case PathKind::kFolder: break;
    default: return ::unlinkat(parent.Get(), segments.back().c_str(), 0) == 0;
  }
  int fd = ::openat(parent.Get(), segments.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool clean = EmptyFolder(fd);
  return ::unlinkat(parent.Get(), segments.back().c_str(), AT_REMOVEDIR) == 0 && clean;
}

std::vector<std::string> Root::List(const std::string& rel) const {
  Fd folder = impl_->OpenFolder(rel, At(rel));
  std::vector<std::string> names;
  if (!folder) return names;
  DIR* dir = ::fdopendir(folder.Take());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  return names;
}

void Root::FlushFolder(const std::string& rel) const {
  Fd folder = impl_->OpenFolder(rel, At(rel));
  if (!folder) return;  // gone: nothing of it to keep
  if (::fsync(folder.Get()) != 0) ThrowSystem(ZIP_ER_WRITE, L"Write error", errno, At(rel));
}

std::optional<std::string> Root::Read(const std::string& rel) const {
  std::unique_ptr<HeldFile> file = Hold(rel);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  while (std::size_t n = file->Read(buffer, sizeof buffer)) text.append(buffer, n);
  return text;
}

void Root::WriteDurably(const std::string& rel, const std::string& text) const {
  std::string name;
  Fd parent = impl_->ParentOrThrow(rel, name, ZIP_ER_TMPOPEN, At(rel));
  Fd file;
  std::string temp;
  for (int attempt = 0; !file; ++attempt) {
    temp = zip::NewTempPathFor(zip::PathFromUtf8(name)).filename().u8string();
    file = Fd(::openat(parent.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file && (errno != EEXIST || attempt == 100))
      ThrowSystem(ZIP_ER_TMPOPEN, L"Failure to create temporary file", errno, At(rel));
  }
  const char* p = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (ok && left > 0) {
    ssize_t n = ::write(file.Get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) p += n, left -= static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(file.Get()) == 0 && ::close(file.Take()) == 0;
  if (!ok || ::renameat(parent.Get(), temp.c_str(), parent.Get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(parent.Get(), temp.c_str(), 0);
    ThrowSystem(ZIP_ER_WRITE, L"Write error", err, At(rel));
  }
  if (::fsync(parent.Get()) != 0) ThrowSystem(ZIP_ER_WRITE, L"Write error", errno, At(rel));
}

namespace {

struct PosixLock : Root::Lock {
  Fd fd;
};

struct PosixHeld : Root::HeldFile {
  Fd fd;
  std::size_t Read(void* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd.Get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) ThrowSystem(ZIP_ER_READ, L"Read error", errno, {});
    }
  }
};

}  // namespace

std::unique_ptr<Root::Lock> Root::TakeLock(const std::string& rel) const {
  std::string name;
  Fd parent = impl_->ParentOrThrow(rel, name, ZIP_ER_OPEN, At(rel));
  auto lock = std::make_unique<PosixLock>();
  lock->fd = Fd(::openat(parent.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock->fd) {
    if (errno == ELOOP)
      zip::ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(At(rel)));
    ThrowSystem(ZIP_ER_OPEN, L"Cannot open the lock file", errno, At(rel));
  }
  if (::flock(lock->fd.Get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  return lock;
}

std::unique_ptr<Root::HeldFile> Root::Hold(const std::string& rel) const {
  std::vector<std::string> segments = Segments(rel);
  if (segments.empty()) return nullptr;
  PathKind way;
  Fd parent = impl_->Parent(segments, way, At(rel));
  if (!parent) return nullptr;
  auto held = std::make_unique<PosixHeld>();
  held->fd = Fd(::openat(parent.Get(), segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!held->fd || ::fstat(held->fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return held;
}

}  // namespace tovi::tree
