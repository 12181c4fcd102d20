#include "install/transaction.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "zip/entry_name.h"
#include "zip/error.h"
#include "install/tree_files.h"
#include "zip/platform.h"

namespace tovi {

namespace fs = std::filesystem;
using zip::ThrowError;

namespace {

constexpr char kJournalHeader[] = "tovi-journal 2";
constexpr char kJournalEnd[] = "end";
constexpr char kRecordHeader[] = "tovi-installed 1";
constexpr char kCommitted[] = "committed";
constexpr char kKeptHeader[] = "tovi-kept 1";
constexpr char kStage[] = ".tovi/stage/";
constexpr char kAside[] = ".tovi/aside/";
constexpr char kRecord[] = ".tovi/installed";
constexpr char kStagedRecord[] = ".tovi/stage/installed";
// The tree's entry program: moved aside first and in last, so no browser
// starts from a half-committed tree.
constexpr char kEntryProgram[] = "tovi.exe";

fs::path PathFromWide(const std::wstring& text) {
#ifdef _WIN32
  return fs::path(text);
#else
  return zip::PathFromUtf8(WideToUtf8(text));
#endif
}

std::string Join(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

// A '/'-separated UTF-8 path below the root, as the journal and the record
// hold it: a safe entry name written in its plain form only (no '\\', no
// empty or "." segments), so that its text is the path the tree reaches.
bool SafeRelative(const std::string& relative) {
  zip::EntryPath parsed = zip::ParseEntryName(relative);
  return parsed.Safe() && !parsed.isFolder && !parsed.segments.empty() && Join(parsed.segments) == relative;
}

std::string Parent(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// A first segment that Windows may take for the state folder: any case,
// trailing dots and blanks (which Windows drops), or a short 8.3 name such as
// TOVI~1 (which may name any long name; refused whatever it names).
bool IsStateName(const std::string& segment) {
  std::string s = segment;
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (SameTextAscii(Utf8ToWide(s), kStateFolderName)) return true;
  std::size_t tilde = s.find('~');
  return s.size() <= 12 && tilde != std::string::npos && tilde + 1 < s.size() && s[tilde + 1] >= '0' && s[tilde + 1] <= '9';
}
bool ReachesState(const std::string& rel) { return IsStateName(rel.substr(0, rel.find('/'))); }

bool SameTarget(const std::string& a, const std::string& b) { return SameTextAscii(Utf8ToWide(a), Utf8ToWide(b)); }

// Tests end the process at the N-th step of an installation, as a kill
// would (TOVI_TEST_HALT_AT=N), or make its N-th move fail
// (TOVI_TEST_FAIL_MOVE_AT=N): points that no outside timing hits reliably.
int EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}
// Steps come from the extraction's workers too.
void Step() {
  static const int haltAt = EnvNumber("TOVI_TEST_HALT_AT");
  static std::atomic<int> steps{0};
  if (haltAt > 0 && ++steps == haltAt) zip::EndProcessNow();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

std::string Sha256Hex(const std::string& text) {
  std::unique_ptr<TipzFileHash> hash = NewFileSha256();
  hash->Update(text.data(), text.size());
  return HexOf(hash->Final());
}

// The planned commit: folders to make, then moves, in this order. Each move
// is a rename, so what is on disk tells how far it got: a staged file still
// there was not moved in; a file in the aside folder was moved out.
struct Op {
  bool put = true;       // put: staged -> target (the target moved aside first when it existed); else remove
  bool existed = false;  // put: the target was there when planned
  std::string staged, aside, target;
};
struct Plan {
  std::vector<std::string> folders;
  std::vector<Op> ops;
  bool committed = false;
};

// The journal ends in a line with the SHA-256 of all before it: a journal
// cut anywhere, damaged or written by anyone else does not read as one.
std::string Serialize(const Plan& plan) {
  std::string out = std::string(kJournalHeader) + "\n";
  for (const std::string& f : plan.folders) out += "mkdir\t" + f + "\n";
  for (const Op& op : plan.ops) {
    if (op.put)
      out += "put\t" + std::string(op.existed ? "1" : "0") + "\t" + op.staged + "\t" + op.aside + "\t" + op.target + "\n";
    else
      out += "del\t" + op.aside + "\t" + op.target + "\n";
  }
  if (plan.committed) out += std::string(kCommitted) + "\n";
  return out + kJournalEnd + "\t" + Sha256Hex(out) + "\n";
}

// A name this installation gave: `prefix` and a decimal number or, for the
// staging, a package's number and a path below it.
bool IsOwnName(const std::string& rel, const char* prefix, bool number) {
  std::string p = prefix;
  if (rel.compare(0, p.size(), p) != 0 || !SafeRelative(rel)) return false;
  std::string rest = rel.substr(p.size());
  std::string first = rest.substr(0, rest.find('/'));
  if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return false;
  return number ? first == rest : first != rest;
}

// A target in the tree: never in the state folder by any name, but the record.
bool IsTreeTarget(const std::string& rel) { return SafeRelative(rel) && !ReachesState(rel); }

// False when the journal is cut, damaged or foreign, or names anything
// outside the root or the installation's own names.
bool Parse(const std::string& text, Plan& plan) {
  std::size_t endAt = text.rfind(std::string("\n") + kJournalEnd + "\t");
  if (text.empty() || text.back() != '\n' || endAt == std::string::npos) return false;
  std::string body = text.substr(0, endAt + 1);
  if (text.substr(endAt + 1) != std::string(kJournalEnd) + "\t" + Sha256Hex(body) + "\n") return false;
  std::vector<std::string> lines = Lines(body);
  if (lines.empty() || lines[0] != kJournalHeader) return false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = Fields(lines[i]);
    if (f.size() == 1 && f[0] == kCommitted && i + 1 == lines.size()) {
      plan.committed = true;
    } else if (f.size() == 2 && f[0] == "mkdir" && IsTreeTarget(f[1]) && plan.ops.empty()) {
      plan.folders.push_back(f[1]);
    } else if (f.size() == 5 && f[0] == "put" && (f[1] == "0" || f[1] == "1") && IsOwnName(f[3], kAside, true) &&
               (f[2] == kStagedRecord ? f[4] == kRecord : IsOwnName(f[2], kStage, false) && IsTreeTarget(f[4]))) {
      plan.ops.push_back({true, f[1] == "1", f[2], f[3], f[4]});
    } else if (f.size() == 3 && f[0] == "del" && IsOwnName(f[1], kAside, true) && (f[2] == kRecord || IsTreeTarget(f[2]))) {
      plan.ops.push_back({false, false, "", f[1], f[2]});
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The destination's state folder and the hold on it. Every path is relative
// to the held root and reached through tree::Root: never through a link.
struct TransactionState {
  explicit TransactionState(const fs::path& destination) : tree(destination), root(destination) {}

  // False when another process holds it.
  bool Hold() {
    tree.MakeFolder(kState, zip::kCreateFolder);
    if (tree.Kind(kState) != zip::PathKind::kFolder)
      ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(tree.At(kState)));
    lock = tree.TakeLock(".tovi/lock");
    return lock != nullptr;
  }

  bool Exists(const std::string& rel) const { return tree.Kind(rel) != zip::PathKind::kMissing; }
  fs::path At(const std::string& rel) const { return tree.At(rel); }

  void Move(const std::string& from, const std::string& to) const {
    static const int failAt = EnvNumber("TOVI_TEST_FAIL_MOVE_AT");
    static int moves = 0;
    if (failAt > 0 && ++moves == failAt)
      ThrowError(zip::kCommitUndone, L"Moving the file failed (test)", zip::PathText(tree.At(to)));
    tree.Move(from, to, zip::kCommitUndone);
  }

  // Nothing of a journal is acted on while any path it names runs through
  // a link: planted after the plan, such a link would carry a move out of
  // the tree.
  void Vet(const Plan& plan) const {
    auto vet = [&](const std::string& rel) {
      if (!rel.empty() && tree.Kind(rel) == zip::PathKind::kLink)
        ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(tree.At(rel)));
    };
    for (const std::string& f : plan.folders) vet(f);
    for (const Op& op : plan.ops) vet(op.staged), vet(op.aside), vet(op.target);
  }

  // Undoes the moves in reverse order, then the folders made.
  void RollBack(const Plan& plan) const {
    for (auto op = plan.ops.rbegin(); op != plan.ops.rend(); ++op) {
      if (Exists(op->aside)) {
        Move(op->aside, op->target);
      } else if (op->put && !op->existed && !Exists(op->staged)) {
        if (!tree.RemoveFile(op->target))
          ThrowError(zip::kRecoveryIncomplete, L"Cannot remove a file of the new release", zip::PathText(tree.At(op->target)));
      }
    }
    for (auto f = plan.folders.rbegin(); f != plan.folders.rend(); ++f) tree.RemoveEmptyFolder(*f);
    FlushTouched(plan);
  }

  // Does what a killed commit had not done yet; nothing when it had.
  void RollForward(const Plan& plan) const {
    for (const std::string& f : plan.folders) tree.MakeFolder(f, zip::kRecoveryIncomplete);
    for (const Op& op : plan.ops) {
      if (op.put) {
        if (!Exists(op.staged)) continue;
        if (op.existed && Exists(op.target) && !Exists(op.aside)) Move(op.target, op.aside);
        Move(op.staged, op.target);
      } else if (Exists(op.target) && !Exists(op.aside)) {
        Move(op.target, op.aside);
      }
    }
    FlushTouched(plan);
  }

  // After the commit point: what was moved aside and the staging go, then
  // the journal. False when something could not be removed yet (a file
  // still in use): the journal stays, and the next start removes the rest.
  bool CleanUp(const Plan& plan) const {
    bool clean = true;
    for (const Op& op : plan.ops) {
      clean = tree.RemoveFile(op.aside) && clean;
      Step();
    }
    // Folders that only held files the new release no longer has.
    std::set<std::string> emptied;
    for (const Op& op : plan.ops) {
      if (op.put) continue;
      for (std::string f = Parent(op.target); !f.empty(); f = Parent(f)) {
        if (!tree.RemoveEmptyFolder(f)) break;
        emptied.insert(Parent(f));
      }
    }
    // A removed folder's name is durable only once its parent is flushed.
    for (const std::string& f : emptied) tree.FlushFolder(f);
    clean = RemoveStaging() && clean;
    if (!clean) return false;
    tree.RemoveFile(kJournal);
    tree.FlushFolder(kState);
    return true;
  }

  // Everything of an installation but the record and the lock.
  bool RemoveStaging() const {
    bool clean = tree.RemoveTree(".tovi/stage");
    clean = (!Exists(".tovi/aside") || tree.RemoveEmptyFolder(".tovi/aside")) && clean;  // empty by now
    for (const std::string& name : tree.List(kState)) {
      if (name.size() > zip::kTempSuffix.size() &&
          name.compare(name.size() - zip::kTempSuffix.size(), std::string::npos, zip::kTempSuffix) == 0)
        clean = tree.RemoveFile(std::string(kState) + "/" + name) && clean;
    }
    return clean;
  }

  void FlushTouched(const Plan& plan) const {
    std::set<std::string> folders{kState, ".tovi/aside"};
    for (const std::string& f : plan.folders) folders.insert(Parent(f));
    for (const Op& op : plan.ops) {
      folders.insert(Parent(op.target));
      if (op.put) folders.insert(Parent(op.staged));
    }
    for (const std::string& f : folders) tree.FlushFolder(f);
  }

  // The interrupted installation's end, whichever way the journal says.
  RecoveryOutcome Recover() const {
    if (!Exists(kJournal)) {
      if (!Exists(".tovi/stage") && !Exists(".tovi/aside")) {
        RemoveStaging();  // a journal being written when the kill came
        return RecoveryOutcome::Nothing;
      }
      if (!RemoveStaging())
        ThrowError(zip::kRecoveryIncomplete, L"Cannot remove the staging of an interrupted installation",
                   zip::PathText(tree.At(".tovi/stage")));
      return RecoveryOutcome::StagingRemoved;
    }
    Plan plan;
    std::optional<std::string> text = tree.Read(kJournal);
    if (!text || !Parse(*text, plan))
      ThrowError(zip::kRecoveryIncomplete, L"The journal of an interrupted installation is damaged",
                 zip::PathText(tree.At(kJournal)));
    try {
      Vet(plan);
      if (plan.committed) {
        RollForward(plan);
      } else {
        RollBack(plan);
        // The undone journal goes first: the staging might otherwise read
        // as moved in on a second pass.
        tree.RemoveFile(kJournal);
        tree.FlushFolder(kState);
      }
    } catch (const EipzZip& e) {
      ThrowError(zip::kRecoveryIncomplete, L"An interrupted installation cannot be finished or undone yet: " + e.Message(),
                 zip::PathText(root));
    }
    if (!CleanUp(plan))
      ThrowError(zip::kRecoveryIncomplete, L"Files of an interrupted installation are still in use",
                 zip::PathText(tree.At(".tovi/aside")));
    return plan.committed ? RecoveryOutcome::Finished : RecoveryOutcome::RolledBack;
  }

  static constexpr char kState[] = ".tovi";
  static constexpr char kJournal[] = ".tovi/journal";
  tree::Root tree;
  fs::path root;
  std::unique_ptr<tree::Root::Lock> lock;
};

RecoveryOutcome RecoverInstall(const std::wstring& destination) {
  fs::path root = PathFromWide(destination);
  if (zip::KindOf(root) == zip::PathKind::kMissing) return RecoveryOutcome::Nothing;
  TransactionState s(root);
  if (!s.Exists(TransactionState::kState)) return RecoveryOutcome::Nothing;
  if (!s.Hold()) return RecoveryOutcome::Busy;
  return s.Recover();
}

std::wstring DescribeRecovery(RecoveryOutcome outcome) {
  switch (outcome) {
    case RecoveryOutcome::Nothing: return L"nothing to recover";
    case RecoveryOutcome::StagingRemoved: return L"an installation interrupted before its commit: its staging was removed";
    case RecoveryOutcome::RolledBack: return L"an installation interrupted during its commit was undone: the old release is back";
    case RecoveryOutcome::Finished: return L"an installation interrupted after its commit point was finished";
    case RecoveryOutcome::Busy: return L"another installation is running in this folder";
  }
  return L"";
}

namespace {

// 2026-12-17T14:05:00Z: fixed width, so that text order is time order.
bool IsPublicationTime(const std::string& t) {
  static const char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != sizeof kPattern - 1) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kPattern[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kPattern[i]) return false;
  }
  return true;
}

}  // namespace

std::wstring AcceptedPublication(const std::wstring& destination, const std::wstring& name) {
  for (const InstalledPackage& p : ReadInstallRecord(destination))
    if (p.name == name) return p.published;
  return {};
}

namespace {

std::vector<InstalledPackage> ParseRecord(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  std::vector<InstalledPackage> packages;
  if (lines.empty() || lines[0] != kRecordHeader) return {};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = Fields(lines[i]);
    // A fifth field, the publication time, is only in records written since
    // releases are stamped.
    if ((f.size() == 4 || f.size() == 5) && f[0] == "package") {
      packages.push_back({Utf8ToWide(f[1]), Utf8ToWide(f[2]), Utf8ToWide(f[3]), {}, {}});
      if (f.size() == 5) {
        if (!IsPublicationTime(f[4])) return {};
        packages.back().published = Utf8ToWide(f[4]);
      }
      continue;
    }
    InstalledFile file;
    char* end = nullptr;
    if (f.size() != 4 || f[0] != "file" || packages.empty() || !SafeRelative(f[3]) ||
        !DigestFromHex(f[2], file.sha256))
      return {};
    file.size = std::strtoull(f[1].c_str(), &end, 10);
    if (f[1].empty() || *end) return {};
    file.path = f[3];
    packages.back().files.push_back(std::move(file));
  }
  return packages;
}

std::vector<InstalledPackage> ReadRecord(const tree::Root& tree) {
  std::optional<std::string> text = tree.Read(kRecord);
  return text ? ParseRecord(*text) : std::vector<InstalledPackage>{};
}

}  // namespace

std::vector<InstalledPackage> ReadInstallRecord(const std::wstring& destination) {
  fs::path root = PathFromWide(destination);
  if (zip::KindOf(root) != zip::PathKind::kFolder) return {};
  try {
    return ReadRecord(tree::Root(root));
  } catch (const EipzZip&) {
    return {};  // a link on the way: no record of the installer's
  }
}

namespace {

std::string FileLine(const InstalledFile& f) {
  return "file\t" + std::to_string(f.size) + "\t" + HexOf(f.sha256) + "\t" + f.path + "\n";
}

// A record's or kept list's "file" line; false when it is none.
bool ParseFileLine(const std::vector<std::string>& f, InstalledFile& file) {
  zip::EntryPath parsed = zip::ParseEntryName(f.size() == 4 ? f[3] : std::string());
  if (f.size() != 4 || f[0] != "file" || !parsed.Safe() || parsed.isFolder || parsed.segments.empty() ||
      !DigestFromHex(f[2], file.sha256) || f[1].empty() || f[1].find_first_not_of("0123456789") != std::string::npos)
    return false;
  file.size = std::strtoull(f[1].c_str(), nullptr, 10);
  file.path = f[3];
  return true;
}

}  // namespace

std::string FormatKeptList(const std::vector<InstalledFile>& files) {
  std::string out = std::string(kKeptHeader) + "\n";
  for (const InstalledFile& f : files) out += FileLine(f);
  return out;
}

std::optional<std::vector<InstalledFile>> ParseKeptList(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kKeptHeader) return std::nullopt;
  std::vector<InstalledFile> files;
  while (std::getline(in, line)) {
    InstalledFile file;
    if (!ParseFileLine(Fields(line), file)) return std::nullopt;
    files.push_back(std::move(file));
  }
  return files;
}

namespace {

std::string SerializeRecord(const std::vector<InstalledPackage>& packages) {
  std::string out = std::string(kRecordHeader) + "\n";
  for (const InstalledPackage& p : packages) {
    out += "package\t" + WideToUtf8(p.name) + "\t" + WideToUtf8(p.version) + "\t" + WideToUtf8(p.subfolder);
    if (!p.published.empty()) out += "\t" + WideToUtf8(p.published);
    out += "\n";
    for (const InstalledFile& f : p.files) out += FileLine(f);
  }
  return out;
}

}  // namespace

// The held file's bytes are `size` bytes hashing to `sha256`.
bool HasContent(tree::Root::HeldFile& file, std::uint64_t size, const FileDigest& sha256) {
  std::unique_ptr<TipzFileHash> hash = NewFileSha256();
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  while (std::size_t n = file.Read(buffer.data(), buffer.size())) {
    hash->Update(buffer.data(), n);
    total += n;
    if (total > size) return false;
  }
  return total == size && hash->Final() == sha256;
}

bool IsRecord(const Op& op) { return op.target == kRecord; }
bool IsEntryProgram(const Op& op) { return SameTarget(op.target, kEntryProgram); }

// Journals the plan, makes its moves and reaches the commit point, then
// cleans up. A failing move undoes every move made and raises kCommitUndone.
// Every target leaves (moved aside, the entry program first) before any
// staged file comes in, the entry program last of them and the record last
// of all: each op's state on disk tells on its own how far it got, so the
// undo and the finish do not depend on this order.
void ExecutePlan(TransactionState& st, Plan& plan) {
  // The journal reaches the disk before anything moves.
  st.tree.MakeFolder(".tovi/aside", zip::kCreateFolder);
  st.tree.FlushFolder(TransactionState::kState);
  st.tree.WriteDurably(TransactionState::kJournal, Serialize(plan));
  Step();
  try {
    for (const std::string& f : plan.folders) {
      st.tree.MakeFolder(f, zip::kCommitUndone);
      Step();
    }
    auto moveAside = [&](const Op& op) {
      if (op.put && !op.existed) return;
      st.Move(op.target, op.aside);
      Step();
    };
    for (const Op& op : plan.ops)
      if (IsEntryProgram(op)) moveAside(op);
    for (const Op& op : plan.ops)
      if (!IsEntryProgram(op) && !IsRecord(op)) moveAside(op);
    // A file moved aside is on the disk under its aside name before anything
    // takes its old name: a power loss cannot lose both.
    st.tree.FlushFolder(".tovi/aside");
    auto putIn = [&](const Op& op) {
      if (!op.put) return;
      st.Move(op.staged, op.target);
      Step();
    };
    for (const Op& op : plan.ops)
      if (!IsEntryProgram(op) && !IsRecord(op)) putIn(op);
    for (const Op& op : plan.ops)
      if (IsEntryProgram(op)) putIn(op);
    for (const Op& op : plan.ops) {
      if (!IsRecord(op)) continue;
      moveAside(op);
      st.tree.FlushFolder(".tovi/aside");
      putIn(op);
    }
    st.FlushTouched(plan);
  } catch (const EipzZip& e) {
    try {
      st.RollBack(plan);
      st.tree.RemoveFile(TransactionState::kJournal);
      st.tree.FlushFolder(TransactionState::kState);
    } catch (const EipzZip& undo) {
      ThrowError(zip::kRecoveryIncomplete,
                 L"The commit failed (" + e.Message() + L") and is not undone yet (" + undo.Message() +
                     L"); the next start undoes it",
                 zip::PathText(st.root));
    }
    st.RemoveStaging();
    ThrowError(zip::kCommitUndone, L"The installation was undone: " + e.Message(), zip::PathText(st.root));
  }

  // The commit point: from here a kill finishes rather than undoes.
  plan.committed = true;
  st.tree.WriteDurably(TransactionState::kJournal, Serialize(plan));
  Step();
  // Whatever cannot be removed now (a file still in use) the next start removes.
  st.CleanUp(plan);
}

struct InstallTransaction::Staged {
  std::unique_ptr<TipzZip> zip;
  std::vector<std::string> base;  // the subfolder's segments
  std::string folder;             // its staging folder, below the root
};

InstallTransaction::InstallTransaction(const std::wstring& destination) : destination_(destination) {
  fs::path root = PathFromWide(destination);
  // The root itself is the caller's to judge; below it, nothing is followed.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) ThrowError(zip::kCreateFolder, L"Cannot create folder: " + Utf8ToWide(ec.message()), zip::PathText(root));
  state_ = std::make_unique<TransactionState>(root);
  if (!state_->Hold())
    ThrowError(zip::kInstallBusy, L"Another installation is running in this folder", zip::PathText(root));
  recovered_ = state_->Recover();
}

InstallTransaction::~InstallTransaction() {
  try {
    if (!committed_ && state_ && state_->lock && !state_->Exists(TransactionState::kJournal)) state_->RemoveStaging();
  } catch (const EipzZip&) {
    // Left for the next start's recovery.
  }
}

void InstallTransaction::Add(InstallPackage package) { packages_.push_back(std::move(package)); }

// One package: still the verified file, a sound archive, nothing aimed at
// the state folder.
std::unique_ptr<InstallTransaction::Staged> InstallTransaction::Check(std::size_t k) {
  const InstallPackage& p = packages_[k];
  auto s = std::make_unique<Staged>();
  zip::EntryPath sub;
  if (!p.subfolder.empty()) sub = zip::ParseEntryName(WideToUtf8(p.subfolder));
  if (!sub.Safe() || (!sub.segments.empty() && IsStateName(sub.segments[0])))
    ThrowError(zip::kUnsafeEntryName, L"Unsafe destination folder", p.subfolder);
  s->base = sub.segments;

  // What the agent verified is what is extracted: the held file once more.
  if (p.expectedSize || p.expectedSha256) {
    std::ifstream in(PathFromWide(p.archive), std::ios::binary);
    if (!in) ThrowError(zip::kPackageChanged, L"The package cannot be read again", p.archive);
    std::unique_ptr<TipzFileHash> hash = NewFileSha256();
    std::vector<char> buffer(1 << 20);
    std::uint64_t size = 0;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      hash->Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
      size += static_cast<std::uint64_t>(in.gcount());
    }
    if ((p.expectedSize && *p.expectedSize != size) || (p.expectedSha256 && *p.expectedSha256 != hash->Final()))
      ThrowError(zip::kPackageChanged, L"The package is no longer the file that was verified", p.archive);
  }

  s->zip = std::make_unique<TipzZip>();
  s->zip->ArchiveFile = p.archive;
  s->zip->Scan();
  if (s->base.empty())
    for (const TipzZip::Entry& e : s->zip->Entries())
      if (!e.path.segments.empty() && IsStateName(e.path.segments[0]))
        ThrowError(zip::kUnsafeEntryName, L"Unsafe entry name (the installer's own folder)", e.name);
  for (const InstalledFile& f : p.kept) {
    zip::EntryPath path = zip::ParseEntryName(f.path);
    if (!path.Safe() || path.isFolder || path.segments.empty() || (s->base.empty() && IsStateName(path.segments[0])))
      ThrowError(zip::kUnsafeEntryName, L"Unsafe name of a kept file", Utf8ToWide(f.path));
  }
  s->folder = ".tovi/stage/" + std::to_string(k);
  return s;
}

void InstallTransaction::Stage(const TipzProgressEvent& progress, const std::function<void(std::size_t)>& onPackage) {
  const fs::path& root = state_->root;
  staged_.clear();
  std::int64_t total = 0;
  for (std::size_t k = 0; k < packages_.size(); ++k) {
    try {
      staged_.push_back(Check(k));
    } catch (...) {
      // The error belongs to this package's step.
      if (onPackage) onPackage(k);
      throw;
    }
    total += staged_.back()->zip->TotalBytes();
  }

  // Staging takes the whole release's space before any old file goes.
  {
    std::error_code ec;
    fs::space_info space = fs::space(state_->tree.At(TransactionState::kState), ec);
    if (!ec && static_cast<std::uint64_t>(total) > space.available) {
      auto mb = [](std::uint64_t bytes, bool up) { return std::to_wstring((bytes + (up ? 999999 : 0)) / 1000000); };
      ThrowError(zip::kNoSpace,
                 L"Not enough free space: " + mb(static_cast<std::uint64_t>(total), true) + L" MB needed, " +
                     mb(space.available, false) + L" MB free",
                 zip::PathText(root));
    }
  }

  state_->RemoveStaging();
  // Made here through the held root: the extraction writes below them.
  state_->tree.MakeFolder(".tovi/stage", zip::kCreateFolder);
  for (const auto& s : staged_) state_->tree.MakeFolder(s->folder, zip::kCreateFolder);
  std::int64_t before = 0;
  for (std::size_t k = 0; k < staged_.size(); ++k) {
    Staged& s = *staged_[k];
    if (onPackage) onPackage(k);
    Step();
    s.zip->ExtractToPath = zip::PathText(state_->tree.At(s.folder));
    s.zip->FlushFiles = true;
    // A step as each file's staging starts: as many whatever the timing.
    s.zip->NewFileHash = [] {
      Step();
      return NewFileSha256();
    };
    const std::int64_t packageBytes = s.zip->TotalBytes();
    s.zip->OnProgress = [&, before, packageBytes](TipzZip* sender, const std::wstring& data,
                                                  const std::vector<std::uint8_t>& dataB, const std::wstring& name,
                                                  std::int64_t bytes, std::int32_t percent) {
      if (!progress) return;
      std::int64_t done = before + (percent == 100 ? packageBytes : bytes);
      std::int32_t overall = total > 0 ? static_cast<std::int32_t>(done * 100 / total) : 100;
      if (overall == 100 && k + 1 < staged_.size()) overall = 99;
      progress(sender, data, dataB, name, done, overall);
    };
    s.zip->ExtractAll();
    before += packageBytes;
  }
  // The staged names too must survive a power loss before the journal
  // refers to them.
  std::set<std::string> folders{".tovi/stage"};
  for (const auto& s : staged_) {
    folders.insert(s->folder);
    for (const TipzZip::WrittenFile& w : s->zip->WrittenFiles()) {
      std::vector<std::string> segments = w.entry->path.segments;
      segments.pop_back();
      for (; !segments.empty(); segments.pop_back()) folders.insert(s->folder + "/" + Join(segments));
    }
  }
  for (const std::string& f : folders) state_->tree.FlushFolder(f);
}

void InstallTransaction::Commit() {
  TransactionState& st = *state_;
  const std::string stateName = WideToUtf8(kStateFolderName);
  Plan plan;
  std::vector<InstalledPackage> record = ReadRecord(st.tree);
  auto Key = [&](const std::string& rel) { return zip::SameFileKey(st.At(rel)); };

  // Which package has each file: later packages win over earlier ones on
  // the same file, as extracting them one after the other would. A kept
  // file is had as much as a staged one.
  struct Claim {
    std::size_t package = 0;
    const TipzZip::WrittenFile* written = nullptr;  // staged
    const InstalledFile* kept = nullptr;            // or kept in place
    std::string target;
  };
  std::vector<Claim> claims;
  std::map<fs::path::string_type, std::size_t> claimOf;
  auto claim = [&](Claim c) {
    auto [it, fresh] = claimOf.emplace(Key(c.target), claims.size());
    if (fresh) {
      claims.push_back(std::move(c));
    } else {
      claims[it->second] = std::move(c);
    }
  };
  std::vector<std::vector<std::string>> folderEntries;
  for (std::size_t k = 0; k < staged_.size(); ++k) {
    for (const TipzZip::WrittenFile& w : staged_[k]->zip->WrittenFiles()) {
      std::vector<std::string> segments = staged_[k]->base;
      segments.insert(segments.end(), w.entry->path.segments.begin(), w.entry->path.segments.end());
      claim({k, &w, nullptr, Join(segments)});
    }
    for (const InstalledFile& f : packages_[k].kept) {
      std::vector<std::string> segments = staged_[k]->base;
      std::vector<std::string> own = zip::ParseEntryName(f.path).segments;
      segments.insert(segments.end(), own.begin(), own.end());
      claim({k, nullptr, &f, Join(segments)});
    }
    for (const TipzZip::Entry& e : staged_[k]->zip->Entries()) {
      if (!e.path.isFolder || e.path.segments.empty()) continue;
      std::vector<std::string> segments = staged_[k]->base;
      segments.insert(segments.end(), e.path.segments.begin(), e.path.segments.end());
      folderEntries.push_back(segments);
    }
  }
  // Each target's way: folders to make, and nothing in the way of a file. A
  // kept file's folders must all be there already.
  std::set<std::string> known;
  auto prepareWay = [&](const std::vector<std::string>& segments, std::size_t folderCount, bool mayMake) {
    std::string way;
    for (std::size_t i = 0; i < folderCount; ++i) {
      way += (way.empty() ? "" : "/") + segments[i];
      if (known.count(way)) continue;
      switch (st.tree.Kind(way)) {
        case zip::PathKind::kMissing:
          if (!mayMake)
            ThrowError(zip::kPackageChanged, L"The folder of an installed file the upgrade keeps is gone",
                       zip::PathText(st.At(way)));
          plan.folders.push_back(way);
          break;
        case zip::PathKind::kFolder: break;
        case zip::PathKind::kLink:
          ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(st.At(way)));
        case zip::PathKind::kFile:
          ThrowError(zip::kCreateFolder, L"Cannot create folder: a file is in the way", zip::PathText(st.At(way)));
      }
      known.insert(way);
    }
  };

  // What the record, read under the lock and after any recovery, lists now:
  // the plan that found a kept file intact ran before both, so an install
  // finished or committed since may have left another release's file there.
  std::map<fs::path::string_type, std::pair<std::uint64_t, FileDigest>> recorded;
  for (const InstalledPackage& p : record)
    for (const InstalledFile& f : p.files) recorded.emplace(Key(f.path), std::make_pair(f.size, f.sha256));
  std::set<std::wstring> replacedNames;
  for (const InstallPackage& p : packages_) replacedNames.insert(p.name);
  // Each path has one owner in the record: what a package installs now it
  // takes over from any other, and what another package still lists is
  // never removed.
  std::set<fs::path::string_type> claimed, listedByOthers;
  for (const Claim& c : claims) claimed.insert(Key(c.target));
  for (const InstalledPackage& p : record)
    if (!replacedNames.count(p.name))
      for (const InstalledFile& f : p.files) listedByOthers.insert(Key(f.path));

  std::map<std::size_t, std::pair<std::size_t, const TipzZip::WrittenFile*>> source;  // op -> package, file
  std::vector<const Claim*> keptInPlace;
  std::vector<std::unique_ptr<tree::Root::HeldFile>> keptHeld;
  for (const Claim& c : claims) {
    if (c.kept) {
      fs::path path = st.At(c.target);
      auto listed = recorded.find(Key(c.target));
      if (listed == recorded.end() || listed->second != std::make_pair(c.kept->size, c.kept->sha256))
        ThrowError(zip::kPackageChanged, L"An installed file the upgrade keeps is not the one the record lists",
                   zip::PathText(path));
      std::vector<std::string> segments = zip::ParseEntryName(c.target).segments;
      prepareWay(segments, segments.size() - 1, false);
      // Its list was made before the lock, perhaps by another process: it is
      // hashed again now and held until the commit has ended (on Windows
      // without write or delete sharing), so what is recorded is what stays.
      std::unique_ptr<tree::Root::HeldFile> held = st.tree.Hold(c.target);
      if (!held || !HasContent(*held, c.kept->size, c.kept->sha256))
        ThrowError(zip::kPackageChanged, L"An installed file the upgrade keeps is no longer the one it checked",
                   zip::PathText(path));
      keptHeld.push_back(std::move(held));
      keptInPlace.push_back(&c);
      continue;
    }
    std::vector<std::string> stagedSegments = {stateName, "stage", std::to_string(c.package)};
    stagedSegments.insert(stagedSegments.end(), c.written->entry->path.segments.begin(),
                          c.written->entry->path.segments.end());
    source[plan.ops.size()] = {c.package, c.written};
    plan.ops.push_back({true, false, Join(stagedSegments), "", c.target});
  }

  // Files the record lists for a package installed now that no package has
  // any more. Files that no record lists are never touched.
  std::set<fs::path::string_type> removing;
  for (const InstalledPackage& old : record) {
    if (!replacedNames.count(old.name)) continue;
    for (const InstalledFile& f : old.files) {
      if (ReachesState(f.path)) continue;
      auto key = Key(f.path);
      // A link in its place or on its way is not the installer's file.
      if (claimed.count(key) || listedByOthers.count(key) || !removing.insert(key).second ||
          st.tree.Kind(f.path) != zip::PathKind::kFile)
        continue;
      plan.ops.push_back({false, false, "", "", f.path});
    }
  }

  // The new record, last of the moves.
  std::vector<InstalledPackage> newRecord;
  std::map<std::wstring, std::wstring> publishedBefore;
  for (InstalledPackage& old : record) {
    if (replacedNames.count(old.name)) {
      publishedBefore[old.name] = old.published;
    } else {
      old.files.erase(std::remove_if(old.files.begin(), old.files.end(),
                                     [&](const InstalledFile& f) { return claimed.count(Key(f.path)) > 0; }),
                      old.files.end());
      newRecord.push_back(std::move(old));
    }
  }
  std::map<std::wstring, std::size_t> entryOf;
  for (const InstallPackage& p : packages_) {
    if (entryOf.count(p.name)) continue;
    entryOf[p.name] = newRecord.size();
    // The newest stamp accepted never goes back: not with a package that
    // came without one, nor with an older one.
    std::wstring published;
    for (const std::wstring& t : {publishedBefore[p.name], p.published})
      if (IsPublicationTime(WideToUtf8(t))) published = std::max(published, t);
    newRecord.push_back({p.name, p.version, p.subfolder, {}, published});
  }
  for (const auto& [op, from] : source) {
    const TipzZip::WrittenFile& w = *from.second;
    newRecord[entryOf[packages_[from.first].name]].files.push_back({plan.ops[op].target, w.entry->size, w.sha256});
  }
  for (const Claim* c : keptInPlace)
    newRecord[entryOf[packages_[c->package].name]].files.push_back({c->target, c->kept->size, c->kept->sha256});
  for (InstalledPackage& p : newRecord)
    std::sort(p.files.begin(), p.files.end(), [](const InstalledFile& a, const InstalledFile& b) { return a.path < b.path; });
  st.tree.WriteDurably(kStagedRecord, SerializeRecord(newRecord));
  plan.ops.push_back({true, false, kStagedRecord, "", kRecord});

  for (const std::vector<std::string>& f : folderEntries) prepareWay(f, f.size(), true);
  std::size_t n = 0;
  for (Op& op : plan.ops) {
    op.aside = stateName + "/aside/" + std::to_string(n++);
    if (!op.put) continue;
    std::vector<std::string> segments = zip::ParseEntryName(op.target).segments;
    prepareWay(segments, segments.size() - 1, true);
    switch (st.tree.Kind(op.target)) {
      case zip::PathKind::kMissing: op.existed = false; break;
      case zip::PathKind::kFile: op.existed = true; break;
      case zip::PathKind::kLink:
        ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(st.At(op.target)));
      case zip::PathKind::kFolder:
        ThrowError(zip::kCreateFolder, L"A folder is where a file goes", zip::PathText(st.At(op.target)));
    }
  }

  ExecutePlan(st, plan);
  committed_ = true;
  for (const Op& op : plan.ops) (op.put ? installed_ : removed_) += 1;
  installed_ -= 1;  // the record
  kept_ = keptInPlace.size();
}

void InstallTransaction::CommitRemoval() {
  TransactionState& st = *state_;
  const std::string stateName = WideToUtf8(kStateFolderName);
  Plan plan;
  std::set<fs::path::string_type> removing;
  for (const InstalledPackage& old : ReadRecord(st.tree)) {
    for (const InstalledFile& f : old.files) {
      // A link in a recorded file's place or on its way is not the
      // installer's file.
      if (ReachesState(f.path) || !removing.insert(zip::SameFileKey(st.At(f.path))).second ||
          st.tree.Kind(f.path) != zip::PathKind::kFile)
        continue;
      plan.ops.push_back({false, false, "", "", f.path});
    }
  }
  // The record last: once it is gone, nothing is installed.
  if (st.tree.Kind(kRecord) == zip::PathKind::kFile) plan.ops.push_back({false, false, "", "", kRecord});
  std::size_t n = 0;
  for (Op& op : plan.ops) op.aside = stateName + "/aside/" + std::to_string(n++);
  ExecutePlan(st, plan);
  committed_ = true;
  removed_ = plan.ops.empty() ? 0 : plan.ops.size() - 1;
}

}  // namespace tovi
