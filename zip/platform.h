// What extraction needs from the operating system: opening the archive by
// its (wide) path and writing one file atomically. One implementation per
// platform (platform_posix.cpp, platform_win.cpp); the rest is portable.
#pragma once

#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace tovi::zip {

// The archive file as a libzip source, not yet opened; nullptr with `error`
// set on failure. OpenFileSource is the platform's plain file source;
// OpenArchiveSource reads it through a large buffer of its own.
zip_source_t* OpenFileSource(const std::wstring& path, zip_error_t* error);
zip_source_t* OpenArchiveSource(const std::wstring& path, zip_error_t* error);
// Opens the archive read-only; nullptr with `error` set on failure.
zip_t* OpenArchive(const std::wstring& path, zip_error_t* error);

// What a path names, without following a link there. kLink: a symbolic link
// and, on Windows, any reparse point (junction, mount point, symbolic link).
// Failures other than a missing path raise EipzZip.
enum class PathKind { kMissing, kFolder, kFile, kLink };
PathKind KindOf(const std::filesystem::path& path);

// A path from a UTF-8 text, whatever the platform's own encoding.
std::filesystem::path PathFromUtf8(const std::string& utf8);
std::wstring PathText(const std::filesystem::path& path);

// One file written to a fresh temporary name beside its target and moved over
// the target only by Commit, so a reader never sees a partial file under the
// final name and a failure leaves the old file as it was. The temporary file
// is removed by the destructor unless committed. Failures raise EipzZip.
class AtomicFile {
 public:
  explicit AtomicFile(const std::filesystem::path& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void Write(const void* data, std::size_t size);
  // Closes the temporary file and replaces the target with it; with `flush`
  // its bytes reach the disk first.
  void Commit(bool flush = false);

 private:
  struct Handle;  // the open temporary file, by platform
  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::unique_ptr<Handle> file_;
};

// Two targets with the same key are one file: the path itself, or on Windows
// its upper-cased form, as names there differ by case alone.
std::filesystem::path::string_type SameFileKey(const std::filesystem::path& target);

// A short temporary name in the target's folder ("1f3a09c2.tovi-part"), new
// on every call (within the process, and most likely across processes); the
// caller still creates it exclusively.
std::filesystem::path NewTempPathFor(const std::filesystem::path& target);

// What an installation's commit needs. Failures raise EipzZip with `code`.
// Moves `from` to `to`, replacing a file there, and on Windows through to
// the disk (MOVEFILE_WRITE_THROUGH).
void MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to, int code);
// Makes the names in `folder` durable (POSIX: fsync of the folder; Windows
// moves are written through already).
void FlushFolder(const std::filesystem::path& folder);
// False when the folder is not empty or cannot be removed.
bool RemoveEmptyFolder(const std::filesystem::path& folder);
// False when the file cannot be removed; true when it is gone or was never there.
bool RemoveFile(const std::filesystem::path& file);

// An exclusive hold on a lock file, released by the destructor; Held() is
// false when another process holds it.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return held_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool held_ = false;
};

// Ends this process at once, as a kill would: nothing is cleaned up.
[[noreturn]] void EndProcessNow();

}  // namespace tovi::zip
