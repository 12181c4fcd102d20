#include "install/tree_rules.h"

#include <cwchar>

#include "base/text.h"

namespace tovi {
namespace {

// Windows' values, so the rules need no Windows header.
constexpr uint32_t kInheritOnly = 0x08;
constexpr uint32_t kWriteRights =
    0x0002 /*FILE_WRITE_DATA*/ | 0x0004 /*FILE_APPEND_DATA*/ | 0x0010 /*FILE_WRITE_EA*/ | 0x0040 /*FILE_DELETE_CHILD*/ |
    0x0100 /*FILE_WRITE_ATTRIBUTES*/ | 0x00010000 /*DELETE*/ | 0x00040000 /*WRITE_DAC*/ | 0x00080000 /*WRITE_OWNER*/ |
    0x02000000 /*MAXIMUM_ALLOWED*/ | 0x10000000 /*GENERIC_ALL*/ | 0x40000000 /*GENERIC_WRITE*/;

bool SameSid(std::wstring_view a, std::wstring_view b) { return SameTextAscii(a, b); }

std::wstring Folded(std::wstring_view path) {
  std::wstring_view p = path;
  for (std::wstring_view prefix : {std::wstring_view(L"\\\\?\\"), std::wstring_view(L"\\??\\")}) {
    if (p.substr(0, prefix.size()) == prefix) {
      p.remove_prefix(prefix.size());
      break;
    }
  }
  std::wstring r = AsciiLowerCase(p);
  for (auto& c : r)
    if (c == L'/') c = L'\\';
  return r;
}

}  // namespace

bool IsAdministrativeAccount(std::wstring_view sid) {
  return SameSid(sid, kSidAdministrators) || SameSid(sid, kSidSystem) || SameSid(sid, kSidTrustedInstaller);
}

bool SecurityOpenToOthers(const SecurityFacts& security) {
  if (security.owner.empty() || !IsAdministrativeAccount(security.owner)) return true;
  if (!security.hasDacl) return true;
  for (const AceFacts& ace : security.dacl) {
    if (ace.kind == AceKind::Deny) continue;
    if ((ace.flags & kInheritOnly) && (SameSid(ace.sid, kSidCreatorOwner) || SameSid(ace.sid, kSidOwnerRights))) {
      continue;
    }
    if (ace.kind == AceKind::Other) return true;
    if (IsAdministrativeAccount(ace.sid)) continue;
    if (ace.mask & kWriteRights) return true;
  }
  return false;
}

RootVerdict JudgeExistingRoot(bool plainFolder, std::wstring_view owner, bool ownersJudged) {
  if (!plainFolder) return RootVerdict::RenameAside;
  if (!ownersJudged) return RootVerdict::Adopt;
  return IsAdministrativeAccount(owner) ? RootVerdict::Adopt : RootVerdict::RenameAside;
}

bool AdminsOnly(const SecurityFacts& security) {
  if (!IsAdministrativeAccount(security.owner) || !security.hasDacl) return false;
  for (const AceFacts& ace : security.dacl) {
    if (ace.kind == AceKind::Deny) continue;
    if ((ace.flags & kInheritOnly) && (SameSid(ace.sid, kSidCreatorOwner) || SameSid(ace.sid, kSidOwnerRights))) {
      continue;
    }
    if (ace.kind == AceKind::Other || !IsAdministrativeAccount(ace.sid)) return false;
  }
  return true;
}

StateAccess StateEntryAccess(std::wstring_view relative) {
  std::wstring key = RecordKey(relative);
  if (key == RecordKey(kKeptInstallerName)) return StateAccess::TreeAccess;
  for (std::wstring_view folder : {std::wstring_view(L"stage\\"), std::wstring_view(L"aside\\")}) {
    if (key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0) return StateAccess::TreeAccess;
  }
  return StateAccess::AdminsOnly;
}

bool StateEntryTrusted(const EntryFacts& entry, const SecurityFacts& security, StateAccess allowed, bool ownersJudged) {
  if (entry.reparsePoint || (!entry.directory && entry.links != 1)) return false;
  if (!ownersJudged) return true;
  return allowed == StateAccess::AdminsOnly ? AdminsOnly(security) : !SecurityOpenToOthers(security);
}

EntryVerdict JudgeEntry(const EntryFacts& entry, bool ownersJudged) {
  if (entry.reparsePoint) return EntryVerdict::Quarantine;
  if (entry.directory) return EntryVerdict::Normalise;
  if (entry.links > 1) return EntryVerdict::Quarantine;
  if (!entry.executableImage || entry.recorded || !ownersJudged) return EntryVerdict::Normalise;
  return IsAdministrativeAccount(entry.owner) ? EntryVerdict::Normalise : EntryVerdict::Quarantine;
}

std::wstring RecordKey(std::wstring_view relativePath) {
  std::wstring folded = Folded(relativePath);
  std::wstring key;
  for (wchar_t c : folded) {
    if (c == L'\\' && (key.empty() || key.back() == L'\\')) continue;
    key += c;
  }
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  return key;
}

std::set<std::wstring> RecordKeys(const std::set<std::wstring>& relativePaths) {
  std::set<std::wstring> keys;
  for (const auto& p : relativePaths) keys.insert(RecordKey(p));
  return keys;
}

std::wstring StampText(const Stamp& s) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%04d%02d%02d-%02d%02d%02d", s.year, s.month, s.day, s.hour, s.minute, s.second);
  return text;
}

std::wstring TrimRoot(std::wstring_view root) {
  std::wstring r(root);
  while (r.size() > 3 && (r.back() == L'\\' || r.back() == L'/')) r.pop_back();
  return r;
}

std::wstring UntrustedRootName(std::wstring_view root, const Stamp& stamp, int attempt) {
  std::wstring name = TrimRoot(root) + L".untrusted-" + StampText(stamp);
  if (attempt > 1) name += L"-" + std::to_wstring(attempt);
  return name;
}

std::wstring QuarantineFolderName(const Stamp& stamp, int attempt) {
  std::wstring name = std::wstring(kQuarantineFolder) + L"-" + StampText(stamp);
  if (attempt > 1) name += L"-" + std::to_wstring(attempt);
  return name;
}

bool IsQuarantineFolderName(std::wstring_view name) {
  std::wstring folded = AsciiLowerCase(name);
  std::wstring base = kQuarantineFolder;
  return folded == base || (folded.size() > base.size() + 1 && folded.compare(0, base.size() + 1, base + L"-") == 0);
}

bool PathUnderRoot(std::wstring_view path, std::wstring_view root) {
  std::wstring p = Folded(path);
  std::wstring r = Folded(root);
  while (!r.empty() && r.back() == L'\\') r.pop_back();
  if (r.empty()) return false;
  return p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == L'\\';
}

std::wstring RunningProgramsQuestion(const std::vector<RunningProgram>& programs, size_t shown) {
  std::wstring text = L"以下程序正在运行，需要关闭后才能继续安装：\n\n";
  size_t n = 0;
  for (const RunningProgram& p : programs) {
    if (n++ == shown) {
      text += L"……另有 " + std::to_wstring(programs.size() - shown) + L" 个程序\n";
      break;
    }
    text += ExtractFileNamePart(p.image) + L"（进程 " + std::to_wstring(p.processId);
    if (!p.inTree.empty()) text += L"，使用 " + p.inTree;
    text += L"）\n";
  }
  text += L"\n是否关闭它们并继续？";
  return text;
}

namespace {

std::wstring Hex(uint64_t n) {
  wchar_t buffer[17];
  int at = 16;
  buffer[at] = L'\0';
  do {
    buffer[--at] = L"0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n);
  return buffer + at;
}

// One hexadecimal field ended by a space; false on anything else.
bool TakeHex(std::wstring_view& text, uint64_t limit, uint64_t& out) {
  size_t end = text.find(L' ');
  if (end == 0 || end == std::wstring_view::npos || end > 16) return false;
  out = 0;
  for (size_t i = 0; i < end; ++i) {
    wchar_t c = text[i];
    int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
    if (digit < 0) return false;
    out = out << 4 | static_cast<uint64_t>(digit);
  }
  text.remove_prefix(end + 1);
  return out <= limit;
}

}  // namespace

std::wstring TreeIdentityText(const TreeIdentity& identity) {
  return L"tree 1 " + Hex(identity.rootId.volume) + L" " + Hex(identity.rootId.file) + L" " +
         Hex(identity.stateId.volume) + L" " + Hex(identity.stateId.file) + L" " + identity.root;
}

std::optional<TreeIdentity> ParseTreeIdentity(std::wstring_view text) {
  constexpr std::wstring_view kHead = L"tree 1 ";
  if (text.substr(0, kHead.size()) != kHead) return std::nullopt;
  text.remove_prefix(kHead.size());
  uint64_t rootVolume = 0, rootFile = 0, stateVolume = 0, stateFile = 0;
  if (!TakeHex(text, UINT32_MAX, rootVolume) || !TakeHex(text, UINT64_MAX, rootFile) ||
      !TakeHex(text, UINT32_MAX, stateVolume) || !TakeHex(text, UINT64_MAX, stateFile) || text.empty()) {
    return std::nullopt;
  }
  TreeIdentity identity;
  identity.root = RecordKey(text);
  identity.rootId = {static_cast<uint32_t>(rootVolume), rootFile};
  identity.stateId = {static_cast<uint32_t>(stateVolume), stateFile};
  return identity;
}

RecordedFolder RecordedRoot(const std::optional<TreeIdentity>& record, std::wstring_view root, FolderIdentity now) {
  if (!record || record->root != RecordKey(TrimRoot(root))) return RecordedFolder::NoRecord;
  return record->rootId == now ? RecordedFolder::Same : RecordedFolder::Other;
}

RecordedFolder RecordedState(const std::optional<TreeIdentity>& record, std::wstring_view root, FolderIdentity now) {
  if (!record || record->root != RecordKey(TrimRoot(root))) return RecordedFolder::NoRecord;
  return record->stateId == now ? RecordedFolder::Same : RecordedFolder::Other;
}

}  // namespace tovi
