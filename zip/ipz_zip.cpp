#include "zip/ipz_zip.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "zip/entry_reader.h"
#include "zip/layout.h"
#include "zip/platform.h"
#include "zip/progress.h"

namespace tovi {

namespace fs = std::filesystem;
using zip::ThrowError;
using zip::ThrowZipError;

namespace {

// Two workers: the largest entry takes one core for most of the time, the
// rest of the package is inflated on the other meanwhile.
constexpr unsigned kWorkers = 2;
// Big enough that system calls and libzip's per-read work vanish next to
// inflating; small enough that memory stays flat.
constexpr std::size_t kBufferSize = 1 << 20;

struct ArchiveCloser {
  void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

[[noreturn]] void ThrowFrom(zip_error_t* error, const std::wstring& subject) {
  ThrowZipError(zip_error_code_zip(error), zip_error_code_system(error), subject);
}

ArchivePtr Open(const std::wstring& path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* za = zip::OpenArchive(path, &error);
  if (!za) {
    // Copy out before fini: ThrowFrom reads it.
    int ze = zip_error_code_zip(&error), se = zip_error_code_system(&error);
    zip_error_fini(&error);
    ThrowZipError(ze, se, path);
  }
  zip_error_fini(&error);
  return ArchivePtr(za);
}

// The elevated installer writes into c:\tovi, which any user can have made
// beforehand, as a link to a system folder too: nothing is written through a
// symbolic link, junction or other reparse point anywhere on the way to a
// file, the destination's own folders included. `plain` holds the folders
// already found to be none.
void CheckNoLinkOnTheWay(const fs::path& path, std::set<fs::path>& plain) {
  fs::path way = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;
    way /= part;
    if (plain.count(way)) continue;
    switch (zip::KindOf(way)) {
      case zip::PathKind::kLink:
        ThrowError(zip::kLinkOnTheWay, L"Link or reparse point in the destination path", zip::PathText(way));
      case zip::PathKind::kFolder:
        plain.insert(way);
        break;
      default:
        return;  // nothing exists beyond a missing folder or a file
    }
  }
}

// Refused before anything is written, rather than failing half-way with a
// full disk. A replaced file frees its space only once its successor is in
// place, so every byte to be written counts.
void CheckFreeSpace(const fs::path& root, std::uint64_t needed) {
  std::error_code ec;
  fs::path existing = fs::absolute(root, ec);
  while (!ec && !fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
  fs::space_info space = fs::space(existing, ec);
  if (ec) return;  // unknown: the writes themselves still fail cleanly
  if (needed > space.available) {
    auto mb = [](std::uint64_t bytes, bool up) { return std::to_wstring((bytes + (up ? 999999 : 0)) / 1000000); };
    ThrowError(zip::kNoSpace,
               L"Not enough free space: " + mb(needed, true) + L" MB needed, " + mb(space.available, false) +
                   L" MB free",
               zip::PathText(root));
  }
}

fs::path PathFromWide(const std::wstring& text) {
#ifdef _WIN32
  return fs::path(text);
#else
  return zip::PathFromUtf8(WideToUtf8(text));
#endif
}

}  // namespace

struct TipzZip::Archive {
  ArchivePtr handle;
  zip_flags_t nameFlags = ZIP_FL_ENC_GUESS;
};

TipzZip::TipzZip() { Config(L"CodePage=65001"); }

TipzZip::~TipzZip() = default;

void TipzZip::Config(const std::wstring& setting) {
  if (setting == L"CodePage=65001") {
    codePage_ = 65001;
  } else if (setting == L"CodePage=437") {
    codePage_ = 437;
  } else {
    ThrowError(zip::kBadSetting, L"Unsupported setting", setting);
  }
}

bool TipzZip::Excluded(const std::wstring& name) const {
  return std::any_of(ExcludedFiles.begin(), ExcludedFiles.end(),
                     [&](const std::wstring& x) { return SameTextAscii(x, name); });
}

void TipzZip::Scan() {
  archive_.reset();
  entries_.clear();
  totalBytes_ = 0;

  auto archive = std::make_unique<Archive>();
  archive->nameFlags = codePage_ == 437 ? ZIP_FL_ENC_STRICT : ZIP_FL_ENC_GUESS;
  archive->handle = Open(ArchiveFile);
  zip_t* za = archive->handle.get();
  if (!Password.empty() && zip_set_default_password(za, WideToUtf8(Password).c_str()) != 0)
    ThrowFrom(zip_get_error(za), ArchiveFile);

  zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  std::int64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, archive->nameFlags, &st) != 0) ThrowFrom(zip_get_error(za), ArchiveFile);
    Entry e;
    e.index = i;
    e.name = Utf8ToWide(st.name ? st.name : "");
    e.size = st.size;
    e.crc = st.crc;
    e.method = st.comp_method;
    e.encrypted = st.encryption_method != ZIP_EM_NONE;
    e.path = zip::ParseEntryName(st.name ? st.name : "");
    if (!e.path.Safe()) ThrowError(zip::kUnsafeEntryName, L"Unsafe entry name (" + Utf8ToWide(e.path.refusal) + L")", e.name);

    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &host, &attributes) != 0) ThrowFrom(zip_get_error(za), e.name);
    if (zip::IsSpecialFileEntry(host, attributes))
      ThrowError(zip::kSpecialEntry, L"Symbolic link or special file entry", e.name);

    // Refused here rather than half-way through writing.
    if (!e.path.isFolder) {
      if (st.encryption_method != ZIP_EM_NONE) {
        if (Password.empty()) ThrowZipError(ZIP_ER_NOPASSWD, 0, e.name);
        if (!zip_encryption_method_supported(st.encryption_method, 0)) ThrowZipError(ZIP_ER_ENCRNOTSUPP, 0, e.name);
      }
      if (!zip_compression_method_supported(st.comp_method, 0)) ThrowZipError(ZIP_ER_COMPNOTSUPP, 0, e.name);
      if (st.size > static_cast<zip_uint64_t>(INT64_MAX - total)) ThrowZipError(ZIP_ER_INCONS, 0, e.name);
      total += static_cast<std::int64_t>(st.size);
    }
    entries.push_back(std::move(e));
  }
  zip::CheckEntriesApart(ArchiveFile, za);
  entries_ = std::move(entries);
  totalBytes_ = total;
  archive_ = std::move(archive);
}

namespace {

struct Job {
  const TipzZip::Entry* entry;
  fs::path target;
};

// Entries from this size on are hashed on a thread of their own.
constexpr std::uint64_t kHashBehindFrom = 8 << 20;

// Hashes a worker's output on a thread of its own, one buffer behind: the
// largest entry's worker then only inflates, and its hash runs on the core
// that the other worker leaves once the smaller entries are done.
class HashBehind {
 public:
  explicit HashBehind(std::unique_ptr<TipzFileHash> hash) : hash_(std::move(hash)), spare_(kBufferSize) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~HashBehind() { Stop(); }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // Takes the first `n` bytes of `buffer` and gives back a buffer to fill.
  void Swap(std::vector<unsigned char>& buffer, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    std::swap(buffer, spare_);
    size_ = n;
    busy_ = true;
    wake_.notify_one();
  }
  std::array<std::uint8_t, 32> Final() {
    Stop();
    return hash_->Final();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return busy_ || done_; });
      if (!busy_) return;
      lock.unlock();
      hash_->Update(spare_.data(), size_);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }
  // Hashes what is pending, then ends the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<TipzFileHash> hash_;
  std::vector<unsigned char> spare_;
  std::size_t size_ = 0;
  bool busy_ = false, done_ = false;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::thread thread_;
};

// What the workers share with the thread that runs ExtractAll.
class Run {
 public:
  Run(const std::vector<Job>& jobs, std::int64_t total, std::int64_t done, bool flush,
      const std::function<std::unique_ptr<TipzFileHash>()>& newHash)
      : jobs_(jobs), total_(total), flush_(flush), newHash_(newHash), digests_(jobs.size()), done_(done) {}

  // Takes jobs, largest first, until none is left or the run stops. Without
  // a handle (its archive would not open) the worker only leaves: fewer
  // workers is no error, the others do the rest.
  void Work(unsigned worker, zip_t* za, zip_flags_t nameFlags) noexcept {
    try {
      std::vector<unsigned char> buffer(za ? kBufferSize : 0), input;
      while (za) {
        std::size_t j = next_.fetch_add(1);
        if (j >= jobs_.size() || stop_) break;
        active_[worker] = j;
        Extract(za, nameFlags, jobs_[j], buffer, input, digests_[j]);
        active_[worker] = kNone;
      }
    } catch (const EipzZip&) {
      Fail(std::current_exception());
    } catch (const std::bad_alloc&) {
      Fail(std::make_exception_ptr(EipzZip(ZIP_ER_MEMORY, L"Malloc failure")));
    } catch (const std::exception& e) {
      // Whatever fails on a worker reaches the caller as the component's error.
      Fail(std::make_exception_ptr(EipzZip(ZIP_ER_INTERNAL, Utf8ToWide(e.what()))));
    } catch (...) {
      Fail(std::make_exception_ptr(EipzZip(ZIP_ER_INTERNAL, L"Internal error")));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    wake_.notify_all();
  }

  void Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  void Stop() { stop_ = true; }
  bool Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ > 0;
  }
  // Sleeps until the percentage passes `shown`, the workers end or `timeout` passes.
  void WaitFor(std::chrono::milliseconds timeout, std::int32_t shown) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return running_ == 0 || std::min(Percent(), 99) > shown; });
  }
  std::exception_ptr Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  std::int64_t Done() const { return done_; }
  std::int32_t Percent() const { return zip::PercentOf(done_, total_); }
  const std::array<std::uint8_t, 32>& Digest(std::size_t job) const { return digests_[job]; }
  // The largest entry in progress: the one that moves the bar.
  std::wstring CurrentName() const {
    std::size_t j = kNone;
    for (const auto& a : active_) j = std::min(j, a.load());
    return j < jobs_.size() ? jobs_[j].entry->name : std::wstring();
  }

 private:
  void Extract(zip_t* za, zip_flags_t nameFlags, const Job& job, std::vector<unsigned char>& buffer,
               std::vector<unsigned char>& input, std::array<std::uint8_t, 32>& digest) {
    const TipzZip::Entry& e = *job.entry;
    // A second handle reads the file again: it must still be the archive scanned.
    const char* name = zip_get_name(za, e.index, nameFlags);
    if (!name || Utf8ToWide(name) != e.name) ThrowZipError(ZIP_ER_CHANGED, 0, e.name);

    zip::EntryReader in(za, e, input);
    zip::AtomicFile out(job.target);
    std::unique_ptr<TipzFileHash> hash = newHash_ ? newHash_() : nullptr;
    std::unique_ptr<HashBehind> behind;
    if (hash && e.size >= kHashBehindFrom) behind = std::make_unique<HashBehind>(std::move(hash));
    std::uint64_t written = 0;
    for (;;) {
      if (stop_) return;  // another failure: `out` removes its temporary file
      std::size_t n = in.Read(buffer.data(), buffer.size());
      if (n == 0) break;  // CRC and size checked
      written += n;
      // More data than declared: stop before it fills the disk (the size
      // itself is compared only at the end).
      if (written > e.size) ThrowZipError(ZIP_ER_INCONS, 0, e.name);
      out.Write(buffer.data(), n);
      Advance(static_cast<std::int64_t>(n));
      if (behind)
        behind->Swap(buffer, n);
      else if (hash)
        hash->Update(buffer.data(), n);
    }
    out.Commit(flush_);
    if (behind) digest = behind->Final();
    if (hash) digest = hash->Final();
  }

  void Fail(std::exception_ptr error) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
    stop_ = true;
  }

  void Advance(std::int64_t n) {
    std::int64_t before = done_.fetch_add(n);
    if (zip::PercentOf(before, total_) != zip::PercentOf(before + n, total_)) wake_.notify_all();
  }

  const std::vector<Job>& jobs_;
  const std::int64_t total_;
  const bool flush_;
  const std::function<std::unique_ptr<TipzFileHash>()>& newHash_;
  std::vector<std::array<std::uint8_t, 32>> digests_;
  std::atomic<std::int64_t> done_;
  std::atomic<std::size_t> next_{0};
  static constexpr std::size_t kNone = SIZE_MAX;
  std::atomic<std::size_t> active_[kWorkers] = {kNone, kNone};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  int running_ = 0;
  std::exception_ptr error_;
};

// Joins the workers on every path; on an early exit they are told to stop.
class Workers {
 public:
  explicit Workers(Run& run) : run_(run) {}
  ~Workers() {
    run_.Stop();
    Join();
  }
  void Start(std::function<void()> body) {
    run_.Started();
    try {
      threads_.emplace_back(std::move(body));
    } catch (const std::system_error& e) {
      run_.Stop();
      ThrowError(ZIP_ER_INTERNAL, L"Cannot start a worker: " + Utf8ToWide(e.what()), L"");
    }
  }
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  Run& run_;
  std::vector<std::thread> threads_;
};

}  // namespace

void TipzZip::ExtractAll() {
  written_.clear();
  if (!archive_) ThrowError(zip::kNotScanned, L"No archive scanned", ArchiveFile);
  if (ExtractToPath.empty()) ThrowZipError(ZIP_ER_INVAL, 0, L"ExtractToPath");

  const fs::path root = PathFromWide(ExtractToPath);
  std::set<fs::path> folders{root};
  std::vector<Job> jobs;
  std::map<fs::path::string_type, std::size_t> jobByTarget;
  std::int64_t skipped = 0;
  for (const Entry& e : entries_) {
    if (Excluded(e.name)) {
      if (!e.path.isFolder) skipped += static_cast<std::int64_t>(e.size);
      continue;
    }
    fs::path path = root;
    for (const std::string& segment : e.path.segments) path /= zip::PathFromUtf8(segment);
    if (e.path.isFolder) {
      folders.insert(path);
      continue;
    }
    folders.insert(path.parent_path());
    std::error_code ec;
    if (!OverwriteFiles && fs::exists(path, ec)) {
      skipped += static_cast<std::int64_t>(e.size);
      continue;
    }
    // One job per file: two workers on one target would leave whichever ends
    // last. In directory order the later entry replaces the earlier one, or
    // without overwriting the earlier one stays.
    auto [same, fresh] = jobByTarget.emplace(zip::SameFileKey(path), jobs.size());
    if (!fresh) {
      Job& earlier = jobs[same->second];
      if (OverwriteFiles) {
        skipped += static_cast<std::int64_t>(earlier.entry->size);
        earlier = {&e, std::move(path)};
      } else {
        skipped += static_cast<std::int64_t>(e.size);
      }
      continue;
    }
    jobs.push_back({&e, std::move(path)});
  }
  std::set<fs::path> plain;
  for (const fs::path& folder : folders) CheckNoLinkOnTheWay(folder, plain);
  for (const Job& job : jobs) CheckNoLinkOnTheWay(job.target, plain);
  std::uint64_t needed = 0;
  for (const Job& job : jobs) needed += job.entry->size;
  CheckFreeSpace(root, needed);
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) ThrowError(zip::kCreateFolder, L"Cannot create folder: " + Utf8ToWide(ec.message()), zip::PathText(folder));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.entry->size > b.entry->size; });

  Run run(jobs, totalBytes_, skipped, FlushFiles, NewFileHash);
  {
    Workers workers(run);
    const zip_flags_t flags = archive_->nameFlags;
    zip_t* scanned = archive_->handle.get();
    workers.Start([&run, scanned, flags] { run.Work(0, scanned, flags); });
    for (unsigned w = 1; w < kWorkers && w < jobs.size(); ++w) {
      // Each worker its own handle: a zip_t is not shared between threads.
      std::wstring path = ArchiveFile, password = Password;
      workers.Start([&run, w, flags, path, password] {
        ArchivePtr own;
        try {
          own = Open(path);
          if (!password.empty()) zip_set_default_password(own.get(), WideToUtf8(password).c_str());
        } catch (...) {
          own.reset();
        }
        run.Work(w, own.get(), flags);
      });
    }

    if (OnProgress) {
      zip::ProgressThrottle throttle(totalBytes_);
      while (run.Running()) {
        run.WaitFor(zip::ProgressThrottle::kHeartbeat, throttle.Last());
        std::int32_t percent = 0;
        if (run.Running() && throttle.Due(run.Done(), zip::ProgressThrottle::Clock::now(), percent))
          OnProgress(this, std::wstring(), {}, run.CurrentName(), run.Done(), percent);
      }
    }
    workers.Join();
  }
  if (std::exception_ptr error = run.Error()) std::rethrow_exception(error);
  written_.reserve(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) written_.push_back({jobs[j].entry, jobs[j].target, run.Digest(j)});
  if (OnProgress) OnProgress(this, std::wstring(), {}, std::wstring(), totalBytes_, 100);
}

}  // namespace tovi
