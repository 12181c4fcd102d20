// The transfers of an upgrade that fetches only what changed: the package's
// entry index, then the plan's ranges of the package, each entry inflated
// and checked against its signed SHA-256 as it arrives. Every doubt ends in
// Fallback: the caller then fetches the whole package. Blocking; run on the
// worker thread. Portable: no Windows headers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "updater/delta_plan.h"
#include "updater/entry_index.h"
#include "updater/transfer.h"

namespace tovi::updater {

struct IndexFetch {
  std::optional<EntryIndex> index;  // checked against the package line
  std::wstring detail;              // why there is none
  bool cancelled = false;
  std::int64_t bytes = 0;  // received
};

// Fetches and checks the index that the package's `index:` line names.
IndexFetch FetchEntryIndex(Platform& platform, JobControl& control, const PackageEntry& package, bool direct,
                           const Logins& logins);

// Where a fetched entry's content goes (the installation's staging).
class EntryOutput {
 public:
  virtual ~EntryOutput() = default;
  virtual bool Write(const char* data, std::size_t size, std::wstring& detail) = 0;
  // The content is complete and checked. Freed without it, it goes.
  virtual bool Commit(std::wstring& detail) = 0;
};
class EntryStaging {
 public:
  virtual ~EntryStaging() = default;
  virtual std::unique_ptr<EntryOutput> Open(const IndexEntry& entry, std::wstring& detail) = 0;
};

struct RangeFetch {
  enum Kind { Ok, Fallback, Cancelled } kind = Ok;
  std::wstring detail;     // why, of a fallback
  std::int64_t bytes = 0;  // received over the network
  int requests = 0;
};

// Asks for each range of the plan on one kept-alive connection. A broken
// range resumes from the byte it reached (If-Range: the same file), the
// entry under way carrying on where it was.
RangeFetch FetchRanges(Platform& platform, JobControl& control, const PackageEntry& package, const EntryIndex& index,
                       const DeltaPlan& plan, bool direct, const Logins& logins, EntryStaging& staging,
                       const ByteProgress& progress);

}  // namespace tovi::updater
