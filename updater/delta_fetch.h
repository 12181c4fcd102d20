// The transfers of an upgrade that fetches only what changed: the package's
// entry index, then the plan's ranges of the package, each entry inflated
// and checked against its signed SHA-256 as it arrives. Every doubt ends in
// Fallback: the caller then fetches the whole package. Blocking; run on the
// worker thread. Portable: no Windows headers.
#pragma once

#include <functional>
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
  // Whole: the first range was answered with the whole package, which
  // `takeWhole` took.
  enum Kind { Ok, Fallback, Cancelled, Whole } kind = Ok;
  std::wstring detail;     // why, of a fallback
  std::int64_t bytes = 0;  // received over the network
  int requests = 0;
};

// A server that ignores Range answers the first range with the whole
// package (200): rather than ask again, its body is read on from the
// connection. True when it was read whole and is the signed package.
using WholeAnswer = std::function<bool(Connection& connection, const HttpResponse& response, std::int64_t& bytes)>;

// Asks for each range of the plan on one kept-alive connection. A broken
// range resumes from the byte it reached (If-Range: the same file), the
// entry under way carrying on where it was.
RangeFetch FetchRanges(Platform& platform, JobControl& control, const PackageEntry& package, const EntryIndex& index,
                       const DeltaPlan& plan, bool direct, const Logins& logins, EntryStaging& staging,
                       const ByteProgress& progress, const WholeAnswer& takeWhole = {});

}  // namespace tovi::updater

namespace tovi::updater {

// The installed tree an upgrade may take unchanged entries from.
struct DeltaSource {
  // The record exists and only administrators could have written it.
  bool recordTrusted = false;
  std::vector<RecordedFile> record;  // the files of the package being replaced
  std::string subfolder;             // where its entries go ("" or "bin")
  // SHA-256 of the installed file when it has `size` bytes; nullopt else.
  std::function<std::optional<Sha256Digest>(const std::string& path, std::int64_t size)> hashInstalled;
  // Streams the installed file's bytes to the sink; false when it cannot.
  std::function<bool(const std::string& path, const std::function<bool(const char*, std::size_t)>& sink)>
      readInstalled;
  double maxShare = 0.6;
};

// An entry the upgrade keeps where it is installed: its path below the
// package's folder ('/'-separated) and its content as the index signs it,
// which the plan found the installed file to hold.
struct KeptEntry {
  std::string path;
  std::int64_t size = 0;
  Sha256Digest sha256{};
};

struct DeltaFetch {
  // Set: the package was had this way (or ended: cancelled, no disk);
  // unset: fetch the whole package.
  std::optional<PackageFetch> fetch;
  std::wstring why;  // of a fallback
  std::int64_t bytes = 0;  // over the network: the index and the ranges
  std::int64_t fetchSize = 0;  // what the plan fetches, once known
  std::int64_t assembledSize = 0;
  Sha256Digest assembledSha256{};
  std::vector<KeptEntry> kept;
};

// Fetches only the changed entries of `package` and writes, under the
// package's name, a ZIP of what the installation must put in place, stored
// uncompressed: the fetched entries as they arrived and checked, entries
// installed under another name copied from the tree (checked once more as
// they are copied), and the folders. Entries installed intact at their own
// path are not in it: `kept` lists them, for the installation to leave in
// place. The ZIP's size and SHA-256 are returned, for the installation to
// check that it installs this very file.
DeltaFetch FetchPackageDelta(Platform& platform, JobControl& control, const PackageEntry& package,
                             const DeltaSource& source, const std::wstring& folder, bool direct, const Logins& logins,
                             const std::function<void(std::int64_t size)>& planned, const ByteProgress& progress);

// Checks every entry the index lists against a package at hand: its local
// header at the offset, its data inflating to the indexed size, CRC-32 and
// SHA-256. Empty when all agree; otherwise why not. `readAt` fills `size`
// bytes from `offset` of the package.
std::string CheckIndexedPackage(
    Platform& platform, const EntryIndex& index,
    const std::function<bool(std::int64_t offset, char* out, std::size_t size)>& readAt);

}  // namespace tovi::updater
