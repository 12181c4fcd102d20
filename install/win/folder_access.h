// The install tree belongs to the administrators. The installer runs
// elevated and later starts c:\tovi\tovi.exe elevated, while anyone may have
// made c:\tovi, or put files in it, before: what a standard user planted
// there must never be adopted, loaded or given the administrators' trust.
// The rules themselves are portable (install/tree_rules.h).
#pragma once

#include <windows.h>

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

// The SID string of the account that runs this process; empty when the
// token cannot be read.
std::wstring ProcessAccountSid();

struct TreeOutcome {
  std::wstring renamedAside;              // where an untrusted root went
  std::vector<std::wstring> quarantined;  // where each entry moved aside went
};

// Makes `root` the administrators' tree before anything is installed:
// - missing: created with its final descriptor in the same call;
// - not a plain folder (a link or junction, never followed; a file) or owned
//   by anyone but Administrators, SYSTEM, TrustedInstaller and the account
//   running the installer: renamed aside (root.untrusted-<time>, never
//   deleted) and created afresh;
// - otherwise every folder and file below gets the owner and protected
//   access of the root, each through a handle opened without following
//   links, the folder before what it holds (so nothing is added to it in
//   between); links, hard-linked files and executable images that
//   `recorded` (paths relative to the root, as the record of installed files
//   has them) does not list and another account owns are moved into
//   root\quarantine\<time>\ instead, never loaded, never deleted.
// Raises win::EOSError or Exception naming the entry it could not judge or
// change.
TreeOutcome SecureInstallTree(const std::wstring& root, const std::set<std::wstring>& recorded);

// False when `root` exists and SecureInstallTree would rename it aside (a
// link, or another user's folder): nothing may be opened inside it first,
// or the rename would fail.
bool InstallRootAdoptable(const std::wstring& root);

// Creates `folder` and its missing parents, each with the tree's descriptor
// in the creating call. An existing one must be a plain folder (Exception
// otherwise) and gets the tree's owner and access through its handle.
void PrepareProtectedFolder(const std::wstring& folder);

}  // namespace tovi
