// The install tree's files as the elevated process reaches them: every path
// is '/'-separated UTF-8 below a root that is held open for the object's
// life, and is resolved one folder at a time from that root without ever
// following a symbolic link, junction or other reparse point. A link on the
// way is refused (kLinkOnTheWay) before anything changes, so nothing a user
// planted in the tree leads the installer out of it.
//
// POSIX: the root's descriptor, openat(O_NOFOLLOW | O_DIRECTORY) for each
// folder, renameat/unlinkat/mkdirat relative to them. Windows
// (win/tree_files.cpp): the root is open without delete sharing, so it cannot
// be renamed or replaced while held; each folder on the way is opened with
// FILE_FLAG_OPEN_REPARSE_POINT, judged by its handle and by its name's
// attributes (what Wine shows of a Unix link), and held without delete
// sharing while the operation runs. Failures raise EipzZip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zip/platform.h"

namespace tovi::tree {

using zip::PathKind;

class Root {
 public:
  // kLinkOnTheWay when `root` itself is a link or reparse point;
  // kCreateFolder when it is missing or no folder.
  explicit Root(const std::filesystem::path& root);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The platform path of `rel`, for messages and for code that reads below
  // a folder this layer has checked.
  std::filesystem::path At(const std::string& rel) const;

  // What `rel` names. A link anywhere on the way, the last component
  // included, reads as kLink; a missing folder on the way as kMissing; a
  // file where a folder is on the way as kFile.
  PathKind Kind(const std::string& rel) const;
  // The size of the plain file `rel`; nullopt when it is none.
  std::optional<std::uint64_t> FileSize(const std::string& rel) const;

  // Makes the folder `rel` (its parent must be there); nothing when a folder
  // is there already. `code` on failure.
  void MakeFolder(const std::string& rel, int code) const;
  // Moves the file `from` to `to`, replacing a file there, written through
  // to the disk on Windows. `code` on failure, kLinkOnTheWay for a link on
  // either way (nothing moved).
  void Move(const std::string& from, const std::string& to, int code) const;
  // True when the file is gone or was never there. A link on the way raises.
  bool RemoveFile(const std::string& rel) const;
  // False when it is not an empty folder (a link in its place is left).
  bool RemoveEmptyFolder(const std::string& rel) const;
  // Removes the folder and everything below it; links inside are removed as
  // links, never followed. False when something stays.
  bool RemoveTree(const std::string& rel) const;
  // The names in folder `rel`; empty when it is none.
  std::vector<std::string> List(const std::string& rel) const;
  // Makes the names in folder `rel` durable (POSIX fsync; Windows moves are
  // written through already). Nothing when it is gone.
  void FlushFolder(const std::string& rel) const;

  // The plain file's bytes; nullopt when it is missing or no plain file.
  std::optional<std::string> Read(const std::string& rel) const;
  // Writes `text` to a fresh temporary name beside `rel`, flushes it and
  // moves it over `rel` through to the disk.
  void WriteDurably(const std::string& rel, const std::string& text) const;

  // An exclusive hold on the lock file `rel` (Windows: open without sharing;
  // POSIX: flock), released with the returned object. Null when another
  // process holds it.
  class Lock {
   public:
    virtual ~Lock() = default;
  };
  std::unique_ptr<Lock> TakeLock(const std::string& rel) const;

  // Opens the plain file `rel` for reading, without write or delete sharing
  // on Windows: it cannot change while the returned object lives. Null when
  // it is no plain file.
  class HeldFile {
   public:
    virtual ~HeldFile() = default;
    // Up to `size` bytes; 0 at the end.
    virtual std::size_t Read(void* buffer, std::size_t size) = 0;
  };
  std::unique_ptr<HeldFile> Hold(const std::string& rel) const;

 private:
  struct Impl;
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

// The segments of a '/'-separated relative path.
std::vector<std::string> Segments(const std::string& rel);

}  // namespace tovi::tree
