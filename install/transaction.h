// An installation of one or more packages into a folder as one transaction:
// everything is extracted into a staging folder inside the destination and
// flushed to disk first; the commit then moves each replaced or removed file
// aside and each new file in, from a journal on disk, so that a failure, a
// kill or a power loss leaves the folder holding exactly the old release or
// exactly the new one once the next installation (or recovery) has run.
//
// The state lives in DEST/.tovi: `installed` (the record of what is
// installed), `lock`, and while an installation runs `stage/`, `aside/` and
// `journal`. docs/install-transaction.md has the formats and what holds
// after a kill or a power loss. Failures raise EipzZip. Portable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/file_hash.h"
#include "zip/ipz_zip.h"

namespace tovi {

// The folder of the installation's own state, below the destination. No
// package may write there.
inline constexpr wchar_t kStateFolderName[] = L".tovi";

// One file of the record.
struct InstalledFile {
  std::string path;  // UTF-8, '/'-separated, below the destination
  std::uint64_t size = 0;
  FileDigest sha256{};
};
struct InstallPackage {
  std::wstring archive;
  // The package's name in the record ("runtime", "browser"): installing a
  // package of a name replaces what the record lists under that name.
  std::wstring name;
  std::wstring version;
  // Where below the destination its entries go: empty, or a relative folder.
  std::wstring subfolder;
  // When set, the archive must still be this file before anything is
  // staged: the one the update agent verified.
  std::optional<std::uint64_t> expectedSize;
  std::optional<FileDigest> expectedSha256;
  // When its signed information file was published (UTC,
  // 2026-12-17T14:05:00Z); empty when it came without one.
  std::wstring published;
  // Files of the package that are installed already with the very content
  // it carries (paths below `subfolder`), left out of the archive: the
  // commit keeps them where they are and records them with these sizes and
  // digests. Whoever lists a file has checked its content; the commit only
  // checks that it is still a file of that size.
  std::vector<InstalledFile> kept = {};
};

enum class RecoveryOutcome {
  Nothing,         // no interrupted installation
  StagingRemoved,  // killed before its commit: only its staging was there
  RolledBack,      // killed during its commit: the old release is back
  Finished,        // killed after its commit point: the new release is complete
  Busy,            // another installation holds the folder now
};

// Finishes or undoes an installation into `destination` that was
// interrupted. Raises EipzZip (kRecoveryIncomplete) when a file cannot be
// moved back yet; the journal then stays for the next attempt.
RecoveryOutcome RecoverInstall(const std::wstring& destination);
std::wstring DescribeRecovery(RecoveryOutcome outcome);

struct InstalledPackage {
  std::wstring name;
  std::wstring version;
  std::wstring subfolder;
  std::vector<InstalledFile> files;
  // The newest publication time accepted for this package: a release
  // published before it is a replay. Kept across installs without one.
  std::wstring published;
};
// The record in `destination`; empty when there is none or it is damaged.
std::vector<InstalledPackage> ReadInstallRecord(const std::wstring& destination);
// The newest publication time the record holds for package `name`; empty
// when none (no record, an older record, or a package never stamped).
std::wstring AcceptedPublication(const std::wstring& destination, const std::wstring& name);

// A package's kept list as text, in the record's lines: tovi-fetch writes it
// beside a package it fetched by entries, tovi-unpack reads it. Nullopt when
// the text is not such a list or names an unsafe path.
std::string FormatKeptList(const std::vector<InstalledFile>& files);
std::optional<std::vector<InstalledFile>> ParseKeptList(const std::string& text);

class InstallTransaction {
 public:
  // Takes the destination (kInstallBusy when another installation holds it)
  // and finishes or undoes an interrupted one first.
  explicit InstallTransaction(const std::wstring& destination);
  // Without a finished Commit: the staging goes, the destination is as before.
  ~InstallTransaction();
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  RecoveryOutcome Recovered() const { return recovered_; }

  void Add(InstallPackage package);

  // Checks every package and extracts it into the staging; nothing outside
  // the state folder changes. `onPackage(i)` is called before package i is
  // extracted, and before the error of a package that fails its checks;
  // `progress` gets the percentage of all packages' bytes.
  void Stage(const TipzProgressEvent& progress, const std::function<void(std::size_t)>& onPackage = {});

  // Moves the staged release in. On failure everything moved is moved back
  // and kCommitUndone is raised with the reason.
  void Commit();

  // Instead of Stage and Commit: removes every file the record lists, then
  // the record, as one commit with the same journal and recovery, so a kill
  // leaves all of it installed or none of it. Files no record lists stay.
  void CommitRemoval();

  // Files the commit put in place and files it removed.
  std::size_t FilesInstalled() const { return installed_; }
  std::size_t FilesRemoved() const { return removed_; }
  // Files of the packages' `kept` lists that it left in place and recorded.
  std::size_t FilesKept() const { return kept_; }

 private:
  struct Staged;
  std::unique_ptr<Staged> Check(std::size_t package);
  std::wstring destination_;
  std::unique_ptr<struct TransactionState> state_;
  RecoveryOutcome recovered_ = RecoveryOutcome::Nothing;
  std::vector<InstallPackage> packages_;
  std::vector<std::unique_ptr<Staged>> staged_;
  bool committed_ = false;
  std::size_t installed_ = 0, removed_ = 0, kept_ = 0;
};

}  // namespace tovi
