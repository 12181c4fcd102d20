// Rules of the install tree: whom it may belong to, what in it is trusted,
// and which processes run from it. Portable: Windows descriptors and process
// lists are turned into the plain facts below by the Win32 side.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// Accounts as their SID strings.
inline constexpr wchar_t kSidAdministrators[] = L"S-1-5-32-544";
inline constexpr wchar_t kSidSystem[] = L"S-1-5-18";
inline constexpr wchar_t kSidTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr wchar_t kSidCreatorOwner[] = L"S-1-3-0";
inline constexpr wchar_t kSidOwnerRights[] = L"S-1-3-4";

enum class AceKind { Allow, Deny, Other };

// One entry of an access list. `flags` and `mask` hold the Windows values.
struct AceFacts {
  AceKind kind = AceKind::Allow;
  uint32_t flags = 0;
  uint32_t mask = 0;
  std::wstring sid;
};

struct SecurityFacts {
  std::wstring owner;    // empty when the descriptor names none
  bool hasDacl = false;  // false: no list at all, which grants everyone everything
  std::vector<AceFacts> dacl;
};

// Administrators, SYSTEM and TrustedInstaller: the accounts that own
// Windows' own folders.
bool IsAdministrativeAccount(std::wstring_view sid);

// True unless the owner is administrative and no one else may write. An
// inherit-only entry (it applies only to what is created below) counts as
// harmless only for CREATOR OWNER and OWNER RIGHTS, which stand for whoever
// owns the new item; any other account's inherit-only grant reaches every
// new file. An entry of a kind that cannot be judged counts as a grant.
bool SecurityOpenToOthers(const SecurityFacts& security);

// What happens to an existing install root.
enum class RootVerdict { Adopt, RenameAside };

// A root is adopted only when it is a plain folder (no link or junction,
// which would carry the install somewhere of another's choosing) owned by an
// administrative account or by the account running the installer. A folder
// of another user's making stays theirs: it is renamed aside, never used.
RootVerdict JudgeExistingRoot(bool plainFolder, std::wstring_view owner, std::wstring_view installerAccount);

// What is known of one entry below an adopted root.
struct EntryFacts {
  bool directory = false;
  bool reparsePoint = false;     // a link or junction: never followed
  uint32_t links = 1;            // hard links of a file
  bool executableImage = false;  // starts with "MZ"
  bool recorded = false;         // listed in the record of installed files
  std::wstring owner;
};

enum class EntryVerdict {
  Normalise,   // gets the owner and the protected access of the root
  Quarantine,  // moved into the quarantine folder, never loaded or deleted
};

// A link of any kind is never followed or given the root's access: setting
// access through a second hard link would change a file elsewhere. An
// executable image that no installed record lists and another account owns
// was planted.
EntryVerdict JudgeEntry(const EntryFacts& entry, std::wstring_view installerAccount);

// The key under which a relative path is looked up in the record: ASCII
// case folded, '/' as '\', no leading or doubled separators.
std::wstring RecordKey(std::wstring_view relativePath);
std::set<std::wstring> RecordKeys(const std::set<std::wstring>& relativePaths);

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// "20261217-110300".
std::wstring StampText(const Stamp& stamp);

// The root without trailing separators.
std::wstring TrimRoot(std::wstring_view root);

// Where an untrusted root goes: "c:\tovi.untrusted-20261217-110300", with
// "-N" appended from the second attempt on (attempt 1, 2, ...).
std::wstring UntrustedRootName(std::wstring_view root, const Stamp& stamp, int attempt);

// The folder below the root that quarantined entries go to, one folder per
// run (named by StampText) in it.
inline constexpr wchar_t kQuarantineFolder[] = L"quarantine";

// True when `path` names something below `root` (not the root itself).
// Compared with ASCII case folding, '/' as '\', the prefixes "\\?\" and
// "\??\" ignored; "c:\tovi2\x" is not below "c:\tovi".
bool PathUnderRoot(std::wstring_view path, std::wstring_view root);

// A process found running from the tree.
struct RunningProgram {
  uint32_t processId = 0;
  std::wstring image;   // its executable's full path
  std::wstring inTree;  // the file under the root it uses, when not its image
};

// The question asked before ending programs started by hand: each program
// by its executable's name and process id (and the tree's file it uses when
// its executable lies elsewhere), at most `shown` of them and the count of
// the rest.
std::wstring RunningProgramsQuestion(const std::vector<RunningProgram>& programs, size_t shown = 10);

}  // namespace tovi
