// Rules of the install tree: whom it may belong to, what in it is trusted,
// and which processes run from it. Portable: Windows descriptors and process
// lists are turned into the plain facts below by the Win32 side.
#pragma once

#include <cstdint>
#include <optional>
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

// Whether owners and access lists say anything on this machine. Windows
// keeps them on its own volume; Wine 8 keeps none (every file reads back as
// owned by the one user who runs everything), so there only the shape of the
// tree (links, hard links, files where folders belong) can be judged.
// `ownersJudged` below is false only then.

// A root is adopted only when it is a plain folder (no link or junction,
// which would carry the install somewhere of another's choosing) owned by
// Administrators, SYSTEM or TrustedInstaller. Not by the account that runs
// the installer: its SID is the same in that person's unelevated processes.
// A folder of anyone else's making stays theirs: renamed aside, never used.
RootVerdict JudgeExistingRoot(bool plainFolder, std::wstring_view owner, bool ownersJudged = true);

// True when only Administrators, SYSTEM and TrustedInstaller own and may use
// the object at all: no one else reads, so no one else can hold it open.
// Denials and CREATOR OWNER / OWNER RIGHTS entries that apply only to what is
// created below are harmless.
bool AdminsOnly(const SecurityFacts& security);

// What an entry of the state folder (.tovi) may carry. The lock, the
// journal, the record and the logs are the administrators' alone: anyone
// who can open the lock can block every installation. Tree files on their
// way in and out (below stage\ and aside\) and the kept installer copy,
// which Programs and Features starts in the user's name before it asks for
// elevation, keep the tree's access: read and execute for Users, no more.
enum class StateAccess { AdminsOnly, TreeAccess };
// `relative`: the entry's path below the state folder; empty for the folder.
StateAccess StateEntryAccess(std::wstring_view relative);

// The name of the kept installer copy in the state folder.
inline constexpr wchar_t kKeptInstallerName[] = L"tovisetup.exe";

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
// executable image that no installed record lists and is not the
// administrators' was planted (where owners say nothing, only the links
// count). The record is read only from a state folder found trusted.
EntryVerdict JudgeEntry(const EntryFacts& entry, bool ownersJudged = true);

// One entry of the state folder (or the folder itself) can be trusted: no
// link, no second hard link (whoever holds the other name changes it), and,
// where owners say anything, an administrators' owner and access as
// `StateEntryAccess` allows. One entry failing makes the whole folder
// untrusted: it is moved aside whole and nothing in it is read.
bool StateEntryTrusted(const EntryFacts& entry, const SecurityFacts& security, StateAccess allowed,
                       bool ownersJudged = true);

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

// Quarantined entries go into a folder below the root made fresh by the run
// that moves them: "quarantine-20261217-110300" ("-N" appended from the
// second attempt on), never an entry that was there. Folders of that name
// (and "quarantine", of earlier releases) are left as they are.
inline constexpr wchar_t kQuarantineFolder[] = L"quarantine";
std::wstring QuarantineFolderName(const Stamp& stamp, int attempt);
bool IsQuarantineFolderName(std::wstring_view name);

// True when `path` names something below `root` (not the root itself).
// Compared with ASCII case folding, '/' as '\', the prefixes "\\?\" and
// "\??\" ignored; "c:\tovi2\x" is not below "c:\tovi".
bool PathUnderRoot(std::wstring_view path, std::wstring_view root);

// What the elevated installer keeps of the tree it made or adopted, in a
// key only administrators may write: the root's and the state folder's
// identity on their volume. A folder assembled elsewhere and moved to the
// root's place carries another identity, whoever owns it.
struct FolderIdentity {
  uint32_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FolderIdentity& o) const { return volume == o.volume && file == o.file; }
  bool operator!=(const FolderIdentity& o) const { return !(*this == o); }
};
struct TreeIdentity {
  std::wstring root;  // as RecordKey folds it
  FolderIdentity rootId, stateId;
};
// "tree 1 <volume> <file> <volume> <file> <root>" (hexadecimal numbers, the
// root last as it may hold spaces); nullopt for anything else.
std::wstring TreeIdentityText(const TreeIdentity& identity);
std::optional<TreeIdentity> ParseTreeIdentity(std::wstring_view text);

// What the record says of the folder now at `root`: nothing (no record, or
// one of another root: an install from before records were kept), the
// recorded folder, or another one.
enum class RecordedFolder { NoRecord, Same, Other };
RecordedFolder RecordedRoot(const std::optional<TreeIdentity>& record, std::wstring_view root, FolderIdentity now);
// The state folder, once the root is the recorded one.
RecordedFolder RecordedState(const std::optional<TreeIdentity>& record, std::wstring_view root, FolderIdentity now);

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
