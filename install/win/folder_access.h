// The install tree belongs to the administrators. The installer runs
// elevated and later starts c:\tovi\tovi.exe elevated, while anyone may have
// made c:\tovi, or put files in it, before: what a standard user planted
// there must never be adopted, loaded or given the administrators' trust.
// The rules themselves are portable (install/tree_rules.h).
#pragma once

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "install/tree_rules.h"

namespace tovi {

// The access every folder and file of the tree gets, protected from
// inheritance: Administrators and SYSTEM full control, Users read and
// execute; on a folder inherited by what is created below it. Owner:
// Administrators. `adminsOnly` leaves Users out (the quarantine).
std::vector<BYTE> InstallTreeAcl(bool folder, bool adminsOnly = false);

// A descriptor's owner and access list as the portable rules see them.
SecurityFacts SecurityFactsOf(PSID owner, PACL dacl, bool daclPresent);

// False only where the file system keeps no owners or access lists (Wine
// 8): there the tree's shape is judged (links, hard links, files where
// folders belong), not who owns it. Windows' own volume always keeps them.
bool OwnersJudged();

struct TreeOutcome {
  std::wstring renamedAside;              // where an untrusted root went
  std::wstring stateAside;                // where an untrusted .tovi went, whole
  std::vector<std::wstring> quarantined;  // where each entry moved aside went
};

// Where the elevated installer records the identity (volume and file ID) of
// the root and state folder it made or adopted (TreeIdentityText):
// HKLM, 32-bit view, which only administrators may write.
inline constexpr wchar_t kTreeRecordKey[] = L"SOFTWARE\\Tovi\\Update";
inline constexpr wchar_t kTreeRecordValue[] = L"InstallTree";

// The root judgement, before anything reads or writes in the root:
// - missing: created with its final descriptor in the same call;
// - not a plain folder (a link or junction, never followed; a file) or owned
//   by anyone but Administrators, SYSTEM and TrustedInstaller, or not the
//   folder recorded (kTreeRecordValue) when a record of this root is kept, or
//   one that appeared after this call found the root missing: renamed aside
//   (root.untrusted-<time>, never deleted) and created afresh;
// - otherwise it gets the administrators' owner and protected access
//   through the handle it was judged by, and is held without delete sharing
//   while its state folder is judged: .tovi and everything in it must be a
//   plain folder of plain files (no link, no second hard link) that only
//   administrators own and use (tree_rules.h, StateEntryTrusted). A .tovi
//   that fails is moved whole into a fresh quarantine folder and never read;
//   a fresh .tovi is made, the administrators' alone. In the recorded root a
//   .tovi other than the recorded one fails too.
// The identity of the root and .tovi kept or made is then recorded.
// The root's file ID is kept: InstallRootJudged tells whether it is still
// the folder judged. Raises Exception naming what it could not judge or move.
TreeOutcome SecureInstallRoot(const std::wstring& root);

// True for what SecureInstallRoot and SecureInstallTree raise when another
// process holds the root, or an entry they must judge, open without sharing
// (any user may read c:\tovi): nothing was changed, and the same run
// succeeds once it is let go. The run ends with InstallBusy.
bool HeldByAnother(const std::exception& e);

// True when SecureInstallRoot judged `root` in this process and the folder
// there now is still that one (same volume and file ID, no link).
bool InstallRootJudged(const std::wstring& root);

// SecureInstallRoot, then every folder and file below gets the owner and
// protected access of the tree, each through a handle opened without
// following links, the folder before what it holds (so nothing is added to
// it in between), the root held meanwhile. Links, hard-linked files and
// executable images that `recorded()` (paths relative to the root, as the
// record of installed files has them; asked only once .tovi is found
// trusted) does not list and that are not the administrators' are moved
// into a quarantine folder made fresh for the run, never loaded, never
// deleted. .tovi and quarantine folders are left as they are. Raises
// win::EOSError or Exception naming the entry it could not judge or change.
TreeOutcome SecureInstallTree(const std::wstring& root, const std::function<std::set<std::wstring>()>& recorded);

// The tree's access for files the commit moved in from the staging (which
// carries the state folder's, the administrators' alone). Paths relative to
// the root; links and missing files are left alone. Failures are logged.
void ApplyTreeAccess(const std::wstring& root, const std::set<std::wstring>& relativePaths);

// Creates `folder` and its missing parents, each with the tree's descriptor
// (`adminsOnly`: without Users) in the creating call. An existing one must
// be a plain folder (Exception otherwise) and gets that owner and access
// through its handle.
void PrepareProtectedFolder(const std::wstring& folder, bool adminsOnly = false);

// Deletes `folder` and everything below it. The folder is opened itself,
// without following a link, and refused when it is one; below it each
// folder is held (no one can swap it) while it is listed, and a link or
// junction at any depth is removed itself, never listed or followed (where
// the system cannot open a link as itself, Wine, it is left in place).
// False when anything was left.
bool DeleteTreeNoFollow(const std::wstring& folder);

// Copies the program image `module` runs from to `target` (through a
// temporary name and one rename, written through) with the tree's access
// for a file. The file at the module's path is opened without write or
// delete sharing, read whole, and compared with the loaded image
// (ImageMatchesFile); only those very bytes are written. A file put at the
// path after the program started is refused: false, with `why`.
bool KeepRunningImage(HMODULE module, const std::wstring& target, std::wstring& why);

}  // namespace tovi
