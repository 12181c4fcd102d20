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
#include "zip/platform.h"

namespace tovi {

namespace fs = std::filesystem;
using zip::ThrowError;

namespace {

constexpr char kJournalHeader[] = "tovi-journal 1";
constexpr char kRecordHeader[] = "tovi-installed 1";
constexpr char kCommitted[] = "committed";
constexpr char kKeptHeader[] = "tovi-kept 1";

fs::path PathFromWide(const std::wstring& text) {
#ifdef _WIN32
  return fs::path(text);
#else
  return zip::PathFromUtf8(WideToUtf8(text));
#endif
}

// A '/'-separated UTF-8 path below the root, as the journal and the record
// hold it; empty when it is no safe relative path.
fs::path Below(const fs::path& root, const std::string& relative) {
  zip::EntryPath parsed = zip::ParseEntryName(relative);
  if (!parsed.Safe() || parsed.segments.empty() || parsed.isFolder) return {};
  fs::path path = root;
  for (const std::string& segment : parsed.segments) path /= zip::PathFromUtf8(segment);
  return path;
}

std::string Join(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

bool IsStateName(const std::string& segment) { return SameTextAscii(Utf8ToWide(segment), kStateFolderName); }

bool Exists(const fs::path& path) { return zip::KindOf(path) != zip::PathKind::kMissing; }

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
void Move(const fs::path& from, const fs::path& to) {
  static const int failAt = EnvNumber("TOVI_TEST_FAIL_MOVE_AT");
  static int moves = 0;
  if (failAt > 0 && ++moves == failAt) ThrowError(zip::kCommitUndone, L"Moving the file failed (test)", zip::PathText(to));
  zip::MoveReplacing(from, to, zip::kCommitUndone);
}

void WriteDurably(const fs::path& path, const std::string& text) {
  zip::AtomicFile file(path);
  file.Write(text.data(), text.size());
  file.Commit(true);
  zip::FlushFolder(path.parent_path());
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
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
  return out;
}

// False when the journal is damaged or names anything outside the root.
bool Parse(const fs::path& root, const std::vector<std::string>& lines, Plan& plan) {
  if (lines.empty() || lines[0] != kJournalHeader) return false;
  auto inState = [&](const std::string& p) { return !Below(root, p).empty() && IsStateName(p.substr(0, p.find('/'))); };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = Fields(lines[i]);
    if (f.size() == 1 && f[0] == kCommitted && i + 1 == lines.size()) {
      plan.committed = true;
    } else if (f.size() == 2 && f[0] == "mkdir" && !Below(root, f[1]).empty()) {
      plan.folders.push_back(f[1]);
    } else if (f.size() == 5 && f[0] == "put" && (f[1] == "0" || f[1] == "1") && inState(f[2]) && inState(f[3]) &&
               !Below(root, f[4]).empty()) {
      plan.ops.push_back({true, f[1] == "1", f[2], f[3], f[4]});
    } else if (f.size() == 3 && f[0] == "del" && inState(f[1]) && !Below(root, f[2]).empty()) {
      plan.ops.push_back({false, false, "", f[1], f[2]});
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The destination's state folder and the hold on it.
struct TransactionState {
  explicit TransactionState(const fs::path& destination)
      : root(destination), state(destination / kStateFolderName), stage(state / "stage"), aside(state / "aside"),
        journal(state / "journal"), record(state / "installed") {}

  // False when another process holds it.
  bool Hold() {
    if (zip::KindOf(state) == zip::PathKind::kLink)
      ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(state));
    lock = std::make_unique<zip::FileLock>(state / "lock");
    return lock->Held();
  }

  fs::path At(const std::string& relative) const { return Below(root, relative); }

  // Undoes the moves in reverse order, then the folders made.
  void RollBack(const Plan& plan) const {
    for (auto op = plan.ops.rbegin(); op != plan.ops.rend(); ++op) {
      fs::path target = At(op->target), movedAside = At(op->aside);
      if (Exists(movedAside)) {
        Move(movedAside, target);
      } else if (op->put && !op->existed && !Exists(At(op->staged))) {
        if (!zip::RemoveFile(target))
          ThrowError(zip::kRecoveryIncomplete, L"Cannot remove a file of the new release", zip::PathText(target));
      }
    }
    for (auto f = plan.folders.rbegin(); f != plan.folders.rend(); ++f) zip::RemoveEmptyFolder(At(*f));
    FlushTouched(plan);
  }

  // Does what a killed commit had not done yet; nothing when it had.
  void RollForward(const Plan& plan) const {
    for (const std::string& f : plan.folders) {
      std::error_code ec;
      fs::create_directory(At(f), ec);
    }
    for (const Op& op : plan.ops) {
      fs::path target = At(op.target), movedAside = At(op.aside);
      if (op.put) {
        fs::path staged = At(op.staged);
        if (!Exists(staged)) continue;
        if (op.existed && Exists(target) && !Exists(movedAside)) Move(target, movedAside);
        Move(staged, target);
      } else if (Exists(target) && !Exists(movedAside)) {
        Move(target, movedAside);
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
      clean = zip::RemoveFile(At(op.aside)) && clean;
      Step();
    }
    // Folders that only held files the new release no longer has.
    for (const Op& op : plan.ops) {
      if (op.put) continue;
      for (fs::path f = At(op.target).parent_path(); f != root && f.has_relative_path(); f = f.parent_path())
        if (!zip::RemoveEmptyFolder(f)) break;
    }
    clean = RemoveStaging() && clean;
    if (!clean) return false;
    zip::RemoveFile(journal);
    zip::FlushFolder(state);
    return true;
  }

  // Everything of an installation but the record and the lock.
  bool RemoveStaging() const {
    std::error_code ec;
    fs::remove_all(stage, ec);
    bool clean = !ec;
    fs::remove(aside, ec);  // empty by now, or the removal fails
    clean = !ec && clean;
    for (const fs::directory_entry& e : fs::directory_iterator(state, ec)) {
      std::string name = e.path().filename().u8string();
      if (name.size() > zip::kTempSuffix.size() &&
          name.compare(name.size() - zip::kTempSuffix.size(), std::string::npos, zip::kTempSuffix) == 0)
        clean = zip::RemoveFile(e.path()) && clean;
    }
    return clean;
  }

  void FlushTouched(const Plan& plan) const {
    std::set<fs::path> folders{state, aside};
    for (const Op& op : plan.ops) {
      folders.insert(At(op.target).parent_path());
      if (op.put) folders.insert(At(op.staged).parent_path());
    }
    for (const fs::path& f : folders) zip::FlushFolder(f);
  }

  // The interrupted installation's end, whichever way the journal says.
  RecoveryOutcome Recover() const {
    if (!Exists(journal)) {
      if (!Exists(stage) && !Exists(aside)) {
        RemoveStaging();  // a journal being written when the kill came
        return RecoveryOutcome::Nothing;
      }
      if (!RemoveStaging())
        ThrowError(zip::kRecoveryIncomplete, L"Cannot remove the staging of an interrupted installation",
                   zip::PathText(stage));
      return RecoveryOutcome::StagingRemoved;
    }
    Plan plan;
    if (!Parse(root, ReadLines(journal), plan))
      ThrowError(zip::kRecoveryIncomplete, L"The journal of an interrupted installation is damaged",
                 zip::PathText(journal));
    try {
      if (plan.committed) {
        RollForward(plan);
      } else {
        RollBack(plan);
        // The undone journal goes first: the staging might otherwise read
        // as moved in on a second pass.
        zip::RemoveFile(journal);
        zip::FlushFolder(state);
      }
    } catch (const EipzZip& e) {
      ThrowError(zip::kRecoveryIncomplete, L"An interrupted installation cannot be finished or undone yet: " + e.Message(),
                 zip::PathText(root));
    }
    if (!CleanUp(plan))
      ThrowError(zip::kRecoveryIncomplete, L"Files of an interrupted installation are still in use",
                 zip::PathText(aside));
    return plan.committed ? RecoveryOutcome::Finished : RecoveryOutcome::RolledBack;
  }

  fs::path root, state, stage, aside, journal, record;
  std::unique_ptr<zip::FileLock> lock;
};

RecoveryOutcome RecoverInstall(const std::wstring& destination) {
  TransactionState s(PathFromWide(destination));
  if (zip::KindOf(s.state) == zip::PathKind::kMissing) return RecoveryOutcome::Nothing;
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

std::vector<InstalledPackage> ReadInstallRecord(const std::wstring& destination) {
  fs::path root = PathFromWide(destination);
  std::vector<std::string> lines = ReadLines(root / kStateFolderName / "installed");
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
    if (f.size() != 4 || f[0] != "file" || packages.empty() || Below(root, f[3]).empty() ||
        !DigestFromHex(f[2], file.sha256))
      return {};
    file.size = std::strtoull(f[1].c_str(), &end, 10);
    if (f[1].empty() || *end) return {};
    file.path = f[3];
    packages.back().files.push_back(std::move(file));
  }
  return packages;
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

// Journals the plan, makes its moves and reaches the commit point, then
// cleans up. A failing move undoes every move made and raises kCommitUndone.
void ExecutePlan(TransactionState& st, Plan& plan) {
  const fs::path& root = st.root;
  // The journal reaches the disk before anything moves.
  std::error_code ec;
  fs::create_directories(st.aside, ec);
  if (ec) ThrowError(zip::kCreateFolder, L"Cannot create folder: " + Utf8ToWide(ec.message()), zip::PathText(st.aside));
  zip::FlushFolder(st.state);
  WriteDurably(st.journal, Serialize(plan));
  Step();
  try {
    for (const std::string& f : plan.folders) {
      fs::create_directory(st.At(f), ec);
      if (ec) ThrowError(zip::kCommitUndone, L"Cannot create folder: " + Utf8ToWide(ec.message()), zip::PathText(st.At(f)));
      Step();
    }
    for (const Op& op : plan.ops) {
      if (!op.put || op.existed) {
        Move(st.At(op.target), st.At(op.aside));
        Step();
      }
      if (op.put) {
        Move(st.At(op.staged), st.At(op.target));
        Step();
      }
    }
    st.FlushTouched(plan);
  } catch (const EipzZip& e) {
    try {
      st.RollBack(plan);
      zip::RemoveFile(st.journal);
      zip::FlushFolder(st.state);
    } catch (const EipzZip& undo) {
      ThrowError(zip::kRecoveryIncomplete,
                 L"The commit failed (" + e.Message() + L") and is not undone yet (" + undo.Message() +
                     L"); the next start undoes it",
                 zip::PathText(root));
    }
    st.RemoveStaging();
    ThrowError(zip::kCommitUndone, L"The installation was undone: " + e.Message(), zip::PathText(root));
  }

  // The commit point: from here a kill finishes rather than undoes.
  plan.committed = true;
  WriteDurably(st.journal, Serialize(plan));
  Step();
  // Whatever cannot be removed now (a file still in use) the next start removes.
  st.CleanUp(plan);
}

struct InstallTransaction::Staged {
  std::unique_ptr<TipzZip> zip;
  std::vector<std::string> base;  // the subfolder's segments
  fs::path folder;                // its staging folder
};

InstallTransaction::InstallTransaction(const std::wstring& destination) : destination_(destination) {
  fs::path root = PathFromWide(destination);
  state_ = std::make_unique<TransactionState>(root);
  std::error_code ec;
  fs::create_directories(state_->state, ec);
  if (ec)
    ThrowError(zip::kCreateFolder, L"Cannot create folder: " + Utf8ToWide(ec.message()), zip::PathText(state_->state));
  if (!state_->Hold())
    ThrowError(zip::kInstallBusy, L"Another installation is running in this folder", zip::PathText(root));
  recovered_ = state_->Recover();
}

InstallTransaction::~InstallTransaction() {
  if (!committed_ && state_ && state_->lock && !Exists(state_->journal)) state_->RemoveStaging();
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
  s->folder = state_->stage / std::to_string(k);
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
    fs::space_info space = fs::space(state_->state, ec);
    if (!ec && static_cast<std::uint64_t>(total) > space.available) {
      auto mb = [](std::uint64_t bytes, bool up) { return std::to_wstring((bytes + (up ? 999999 : 0)) / 1000000); };
      ThrowError(zip::kNoSpace,
                 L"Not enough free space: " + mb(static_cast<std::uint64_t>(total), true) + L" MB needed, " +
                     mb(space.available, false) + L" MB free",
                 zip::PathText(root));
    }
  }

  state_->RemoveStaging();
  std::int64_t before = 0;
  for (std::size_t k = 0; k < staged_.size(); ++k) {
    Staged& s = *staged_[k];
    if (onPackage) onPackage(k);
    Step();
    s.zip->ExtractToPath = zip::PathText(s.folder);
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
  std::set<fs::path> folders{state_->stage};
  for (const auto& s : staged_) {
    folders.insert(s->folder);
    for (const TipzZip::WrittenFile& w : s->zip->WrittenFiles()) folders.insert(w.target.parent_path());
  }
  for (const fs::path& f : folders) zip::FlushFolder(f);
}

void InstallTransaction::Commit() {
  TransactionState& st = *state_;
  const std::string stateName = WideToUtf8(kStateFolderName);
  Plan plan;
  std::vector<InstalledPackage> record = ReadInstallRecord(destination_);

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
    auto [it, fresh] = claimOf.emplace(zip::SameFileKey(st.At(c.target)), claims.size());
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
      switch (zip::KindOf(st.At(way))) {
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
    for (const InstalledFile& f : p.files)
      if (fs::path at = st.At(f.path); !at.empty())
        recorded.emplace(zip::SameFileKey(at), std::make_pair(f.size, f.sha256));

  std::map<std::size_t, std::pair<std::size_t, const TipzZip::WrittenFile*>> source;  // op -> package, file
  std::vector<const Claim*> keptInPlace;
  for (const Claim& c : claims) {
    if (c.kept) {
      // Its content was checked by whoever listed it; rehashing it here
      // would cost what keeping it saves. The record's word on it, its way,
      // size and kind are cheap.
      fs::path path = st.At(c.target);
      auto listed = recorded.find(zip::SameFileKey(path));
      if (listed == recorded.end() || listed->second != std::make_pair(c.kept->size, c.kept->sha256))
        ThrowError(zip::kPackageChanged, L"An installed file the upgrade keeps is not the one the record lists",
                   zip::PathText(path));
      std::vector<std::string> segments = zip::ParseEntryName(c.target).segments;
      prepareWay(segments, segments.size() - 1, false);
      std::error_code ec;
      if (zip::KindOf(path) != zip::PathKind::kFile || fs::file_size(path, ec) != c.kept->size || ec)
        ThrowError(zip::kPackageChanged, L"An installed file the upgrade keeps is no longer the one it checked",
                   zip::PathText(path));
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
  std::set<std::wstring> replacedNames;
  for (const InstallPackage& p : packages_) replacedNames.insert(p.name);
  for (const InstalledPackage& old : record) {
    if (!replacedNames.count(old.name)) continue;
    for (const InstalledFile& f : old.files) {
      fs::path path = st.At(f.path);
      zip::EntryPath parsed = zip::ParseEntryName(f.path);
      if (path.empty() || IsStateName(parsed.segments[0])) continue;
      auto key = zip::SameFileKey(path);
      if (claimOf.count(key) || zip::KindOf(path) != zip::PathKind::kFile) continue;
      claimOf.emplace(key, claims.size());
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
  WriteDurably(st.stage / "installed", SerializeRecord(newRecord));
  plan.ops.push_back({true, false, stateName + "/stage/installed", "", stateName + "/installed"});

  for (const std::vector<std::string>& f : folderEntries) prepareWay(f, f.size(), true);
  std::size_t n = 0;
  for (Op& op : plan.ops) {
    op.aside = stateName + "/aside/" + std::to_string(n++);
    if (!op.put) continue;
    std::vector<std::string> segments = zip::ParseEntryName(op.target).segments;
    prepareWay(segments, segments.size() - 1, true);
    switch (zip::KindOf(st.At(op.target))) {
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
  for (const InstalledPackage& old : ReadInstallRecord(destination_)) {
    for (const InstalledFile& f : old.files) {
      zip::EntryPath parsed = zip::ParseEntryName(f.path);
      fs::path path = st.At(f.path);
      if (path.empty() || IsStateName(parsed.segments[0])) continue;
      // A link in a recorded file's place is not the installer's file.
      if (zip::KindOf(path) != zip::PathKind::kFile) continue;
      plan.ops.push_back({false, false, "", "", f.path});
    }
  }
  // The record last: once it is gone, nothing is installed.
  if (zip::KindOf(st.record) == zip::PathKind::kFile) plan.ops.push_back({false, false, "", "", stateName + "/installed"});
  std::size_t n = 0;
  for (Op& op : plan.ops) op.aside = stateName + "/aside/" + std::to_string(n++);
  ExecutePlan(st, plan);
  committed_ = true;
  removed_ = plan.ops.empty() ? 0 : plan.ops.size() - 1;
}

}  // namespace tovi
