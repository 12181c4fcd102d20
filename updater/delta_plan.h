// Which entries of a package an upgrade takes from the installed tree and
// which it fetches by Range, from the package's signed entry index, the
// record of what is installed and the files on disk. Any doubt gives the
// whole package. Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/entry_index.h"

namespace tovi::updater {

// A file the record lists, its path below the destination ('/'-separated).
struct RecordedFile {
  std::string path;
  std::int64_t size = 0;
  Sha256Digest sha256{};
};

struct DeltaInput {
  const EntryIndex* index = nullptr;
  // The record exists and only administrators could have written it.
  bool recordTrusted = false;
  std::vector<RecordedFile> record;
  // Where the package's entries go below the destination ("" or "bin").
  std::string subfolder;
  // SHA-256 of the installed file at `path` when it exists with `size`
  // bytes; nullopt otherwise (missing, other size, unreadable). A throw
  // counts as unreadable: that entry is fetched.
  std::function<std::optional<Sha256Digest>(const std::string& path, std::int64_t size)> hashInstalled;
  // Above this share of the package's bytes, one whole download is cheaper.
  double maxShare = 0.6;
  // Files hashed at once: hashing the unchanged files is most of the plan's
  // time, and the machines have two cores or more. `hashInstalled` must
  // then bear calls from several threads.
  int hashThreads = 2;
};

// One Range request: [first, end) of the package, covering the entries
// listed (in order; the bytes between them are skipped).
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::vector<std::size_t> entries;  // into index->entries
};

struct Reuse {
  std::size_t entry;   // into index->entries
  std::string source;  // the installed file that holds its content
};

struct DeltaPlan {
  bool whole = true;
  std::string why;  // of a whole download, for the log
  std::vector<Reuse> reuse;
  std::vector<ByteRange> ranges;
  std::int64_t fetchBytes = 0;  // the ranges' bytes
};

// Ranges that lie this close together are asked for as one: the bytes
// between cost less than another request.
inline constexpr std::int64_t kRangeMergeGap = 4096;
inline constexpr std::size_t kMaxRanges = 2048;

DeltaPlan PlanDelta(const DeltaInput& input);

// The path an entry is installed at below the destination; empty for an
// entry that names no file.
std::string InstalledPathOf(const std::string& subfolder, const std::string& entryName);

}  // namespace tovi::updater
