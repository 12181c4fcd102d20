#include "updater/delta_fetch.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/le_bytes.h"
#include "base/run_log.h"
#include "base/text.h"
#include "updater/stall_watchdog.h"

namespace tovi::updater {

namespace {

std::wstring StatusText(int status) { return L"the server answered " + std::to_wstring(status); }

// A strong ETag, or else the date: what If-Range holds the resumes to.
std::string ValidatorOf(const HttpResponse& response) {
  if (!response.etag.empty() && response.etag.rfind("W/", 0) != 0) return response.etag;
  return response.lastModified;
}

// The connection reachable by Cancel for as long as it lives.
class Attached {
 public:
  Attached(Platform& platform, JobControl& control, bool direct)
      : control_(control), connection_(platform.NewConnection(direct)) {
    control_.Attach(connection_.get());
  }
  ~Attached() { control_.Attach(nullptr); }
  Connection* operator->() const { return connection_.get(); }
  Connection* get() const { return connection_.get(); }
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  JobControl& control_;
  std::unique_ptr<Connection> connection_;
};

RangeFetch Fallback(std::wstring why, const RangeFetch& sofar) {
  RangeFetch r = sofar;
  r.kind = RangeFetch::Fallback;
  r.detail = std::move(why);
  return r;
}

}  // namespace

IndexFetch FetchEntryIndex(Platform& platform, JobControl& control, const PackageEntry& package, bool direct,
                           const Logins& logins) {
  IndexFetch r;
  if (!package.index) {
    r.detail = L"the package has no entry index";
    return r;
  }
  const PackageIndexRef& ref = *package.index;
  Attached attached(platform, control, direct);
  WatchedConnection connection(*attached.get(), TransferDeadline(ref.size));
  // Dropped by the watchdog, not by the person: the whole package instead.
  auto ended = [&](const wchar_t* what) {
    if (connection.Dog().Fired() && !control.Cancelled()) {
      r.detail = std::wstring(what) + connection.Why();
      LogLine(L"entry index of " + Utf8ToWide(package.fileName) + L": " + r.detail);
    } else {
      r.cancelled = true;
    }
    return r;
  };
  HttpResponse response;
  std::wstring detail;
  NetStatus status = connection.Open(ref.url, 0, {}, logins.server, logins.proxy, response, detail);
  if (status == NetStatus::Cancelled) return ended(L"the entry index is out of reach: ");
  if (status != NetStatus::Ok) {
    r.detail = L"the entry index is out of reach: " + detail;
    return r;
  }
  if (response.status != 200) {
    r.detail = L"the entry index: " + StatusText(response.status);
    return r;
  }
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    std::size_t got = 0;
    status = connection.Read(buffer, sizeof buffer, got, detail);
    if (status == NetStatus::Cancelled) return ended(L"the entry index broke off: ");
    if (status != NetStatus::Ok) {
      r.detail = L"the entry index broke off: " + detail;
      return r;
    }
    if (got == 0) break;
    bytes.append(buffer, got);
    r.bytes += static_cast<std::int64_t>(got);
    if (r.bytes > ref.size) {
      r.detail = L"the entry index is larger than its line says";
      return r;
    }
  }
  std::unique_ptr<Sha256> sha = platform.NewSha256();
  if (!sha) {
    r.detail = L"SHA-256 is not available on this system";
    return r;
  }
  sha->Update(bytes.data(), bytes.size());
  if (r.bytes != ref.size || sha->Final() != ref.sha256) {
    r.detail = L"the entry index differs from its signed size and SHA-256";
    return r;
  }
  EntryIndexResult parsed = ParseEntryIndex(bytes);
  if (!parsed.index) {
    r.detail = L"the entry index is refused: " + Utf8ToWide(parsed.error);
    return r;
  }
  if (parsed.index->packageSize != package.size || parsed.index->packageSha256 != package.sha256) {
    r.detail = L"the entry index describes another package";
    return r;
  }
  r.index = std::move(parsed.index);
  return r;
}

RangeFetch FetchRanges(Platform& platform, JobControl& control, const PackageEntry& package, const EntryIndex& index,
                       const DeltaPlan& plan, bool direct, const Logins& logins, EntryStaging& staging,
                       const ByteProgress& progress, const WholeAnswer& takeWhole) {
  RangeFetch r;
  Attached attached(platform, control, direct);
  if (!attached) return Fallback(L"no connection", r);
  // Within the whole package's deadline: what a delta fetches is at most that.
  WatchedConnection watched(*attached.get(), TransferDeadline(package.size));
  WatchedConnection* connection = &watched;
  std::string validator;
  ResumePolicy policy;
  std::vector<char> buffer(64 * 1024);
  // The watchdog dropped the connection: the whole package instead.
  auto cancelled = [&] {
    if (watched.Dog().Fired() && !control.Cancelled()) {
      LogLine(L"ranges of " + Utf8ToWide(package.fileName) + L": " + watched.Why());
      return Fallback(L"the ranges: " + watched.Why(), r);
    }
    RangeFetch c = r;
    c.kind = RangeFetch::Cancelled;
    c.detail = L"abandoned";
    return c;
  };

  for (const ByteRange& range : plan.ranges) {
    std::size_t next = 0;  // the entry of the range under way
    std::int64_t pos = range.first;
    std::unique_ptr<EntryDecoder> decoder;
    std::unique_ptr<EntryOutput> output;
    std::int64_t atLastFailure = pos;
    while (pos < range.end) {
      if (control.Cancelled()) return cancelled();
      HttpResponse response;
      std::wstring detail;
      ++r.requests;
      NetStatus status = connection->OpenRange(package.url, pos, range.end - 1, validator, logins.server,
                                               logins.proxy, response, detail);
      LogLine(L"range " + std::to_wstring(pos) + L"-" + std::to_wstring(range.end - 1) + L" of " +
              Utf8ToWide(package.fileName) + L": " +
              (status == NetStatus::Ok ? std::to_wstring(response.status) : detail));
      if (status == NetStatus::Cancelled) return cancelled();
      if (status == NetStatus::Ok) {
        if (response.status == 200 && r.requests == 1 && takeWhole &&
            (response.contentLength < 0 || response.contentLength == package.size)) {
          std::int64_t got = 0;
          bool whole = takeWhole(watched, response, got);
          r.bytes += got;
          if (control.Cancelled() || watched.Dog().Fired()) return cancelled();
          if (!whole) return Fallback(L"the server ignores Range, and its whole answer is not the package", r);
          r.kind = RangeFetch::Whole;
          return r;
        }
        if (response.status == 200) return Fallback(L"the server ignores Range, or its package changed", r);
        if (response.status != 206) return Fallback(L"a range: " + StatusText(response.status), r);
        if (response.rangeFirst != pos || (response.rangeTotal >= 0 && response.rangeTotal != package.size) ||
            (response.contentLength >= 0 && response.contentLength != range.end - pos)) {
          return Fallback(L"the server answered another range", r);
        }
        if (validator.empty()) validator = ValidatorOf(response);
        while (true) {
          std::size_t got = 0;
          status = connection->Read(buffer.data(), buffer.size(), got, detail);
          if (status != NetStatus::Ok || got == 0) break;
          if (pos + static_cast<std::int64_t>(got) > range.end) return Fallback(L"the server sent more than asked", r);
          r.bytes += static_cast<std::int64_t>(got);
          const char* data = buffer.data();
          std::size_t left = got;
          while (left > 0) {
            const IndexEntry& entry = index.entries[range.entries[next]];
            std::size_t take;
            if (pos < entry.headerOffset) {  // between two entries of a merged range
              take = static_cast<std::size_t>(std::min<std::int64_t>(left, entry.headerOffset - pos));
            } else {
              take = static_cast<std::size_t>(std::min<std::int64_t>(left, entry.End() - pos));
              std::string why;
              if (!decoder) {
                decoder = std::make_unique<EntryDecoder>(entry, platform.NewSha256());
                output = staging.Open(entry, detail);
                if (!output) return Fallback(L"cannot stage " + Utf8ToWide(entry.name) + L": " + detail, r);
              }
              auto sink = [&](const char* bytes, std::size_t size) { return output->Write(bytes, size, detail); };
              if (!decoder->Feed(data, take, sink, why) ||
                  (pos + static_cast<std::int64_t>(take) == entry.End() && !decoder->Finish(why))) {
                return Fallback(Utf8ToWide(entry.name) + L": " + Utf8ToWide(why), r);
              }
              if (pos + static_cast<std::int64_t>(take) == entry.End()) {
                if (!output->Commit(detail)) return Fallback(L"cannot stage " + Utf8ToWide(entry.name) + L": " + detail, r);
                decoder.reset();
                output.reset();
                ++next;
              }
            }
            data += take;
            left -= take;
            pos += static_cast<std::int64_t>(take);
          }
          if (progress) progress(r.bytes);
        }
        if (status == NetStatus::Cancelled) return cancelled();
        if (pos == range.end) break;
        if (status == NetStatus::Ok) detail = L"the range ended early";
      }
      std::chrono::milliseconds wait{0};
      bool progressed = pos > atLastFailure;
      atLastFailure = pos;
      if (!policy.Retry(progressed, wait)) return Fallback(L"the connection broke: " + detail, r);
      if (!control.Sleep(wait)) return cancelled();
    }
  }
  return r;
}

}  // namespace tovi::updater

namespace tovi::updater {

namespace {


// Writes what the installation puts in place as a ZIP of stored entries, in
// the index's order: each fetched entry where FetchRanges opens it, and
// before it the folders and the entries installed under another name,
// copied from the tree. Entries intact at their own path are left out.
class Assembler : public EntryStaging {
 public:
  Assembler(Platform& platform, PackageFile& file, const EntryIndex& index, const DeltaPlan& plan,
            const DeltaSource& source)
      : file_(file), index_(index), source_(source), sha_(platform.NewSha256()), platform_(platform) {
    for (const Reuse& r : plan.reuse) {
      const IndexEntry& e = index.entries[r.entry];
      if (r.source == InstalledPathOf(source.subfolder, e.name)) {
        kept_.push_back({InstalledPathOf("", e.name), e.size, e.sha256});
        inPlace_.insert(r.entry);
      } else {
        reuse_.emplace(r.entry, r.source);
      }
    }
  }

  // Stored entries need their content's bytes and 30 + name bytes each, and
  // a central directory of 46 + name each: within the 32-bit fields.
  bool Fits() const {
    std::uint64_t total = 22;
    std::size_t count = 0;
    for (std::size_t i = 0; i < index_.entries.size(); ++i) {
      if (inPlace_.count(i)) continue;
      const IndexEntry& e = index_.entries[i];
      total += 30 + 46 + 2 * e.name.size() + static_cast<std::uint64_t>(e.size);
      ++count;
    }
    return count < 0xFFFF && total < 0xFFFFFFFFull;
  }

  std::vector<KeptEntry> TakeKept() { return std::move(kept_); }

  std::unique_ptr<EntryOutput> Open(const IndexEntry& entry, std::wstring& detail) override {
    std::size_t i = static_cast<std::size_t>(&entry - index_.entries.data());
    if (!CopyUnchangedBefore(i, detail) || !Header(entry, detail)) return nullptr;
    next_ = i + 1;
    struct Output : EntryOutput {
      Assembler* self;
      bool Write(const char* data, std::size_t size, std::wstring& d) override { return self->Emit(data, size, d); }
      bool Commit(std::wstring&) override { return true; }
    };
    auto out = std::make_unique<Output>();
    out->self = this;
    return out;
  }

  bool Finish(std::wstring& detail) {
    if (!sha_) {
      detail = L"SHA-256 is not available on this system";
      return false;
    }
    if (!CopyUnchangedBefore(index_.entries.size(), detail)) return false;
    std::string cd;
    for (const auto& w : written_) {
      PutLe32(cd, 0x02014b50);
      PutLe16(cd, 20);
      PutLe16(cd, 20);
      PutLe16(cd, Flags(w.entry->name));
      PutLe16(cd, 0);
      PutLe16(cd, 0);
      PutLe16(cd, 0x21);  // 1980-01-01
      PutLe32(cd, w.entry->crc32);
      PutLe32(cd, static_cast<std::uint32_t>(w.entry->size));
      PutLe32(cd, static_cast<std::uint32_t>(w.entry->size));
      PutLe16(cd, static_cast<std::uint32_t>(w.entry->name.size()));
      PutLe32(cd, 0);  // extra and comment lengths
      PutLe32(cd, 0);  // disk, internal attributes
      PutLe32(cd, w.entry->IsFolder() ? 0x10 : 0);
      PutLe32(cd, w.offset);
      cd += w.entry->name;
    }
    std::uint32_t cdOffset = static_cast<std::uint32_t>(offset_);
    std::string end;
    PutLe32(end, 0x06054b50);
    PutLe32(end, 0);
    PutLe16(end, static_cast<std::uint32_t>(written_.size()));
    PutLe16(end, static_cast<std::uint32_t>(written_.size()));
    PutLe32(end, static_cast<std::uint32_t>(cd.size()));
    PutLe32(end, cdOffset);
    PutLe16(end, 0);
    cd += end;
    if (!Emit(cd.data(), cd.size(), detail)) return false;
    auto digest = sha_->Final();
    if (!digest) {
      detail = L"SHA-256 could not be computed";
      return false;
    }
    digest_ = *digest;
    return true;
  }

  std::int64_t Size() const { return offset_; }
  const Sha256Digest& Digest() const { return digest_; }

 private:
  struct Written {
    const IndexEntry* entry;
    std::uint32_t offset;
  };

  static std::uint32_t Flags(const std::string& name) {
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? 0 : 0x0800;  // names in UTF-8
  }

  bool Emit(const char* data, std::size_t size, std::wstring& detail) {
    if (!sha_) return false;
    if (!file_.Write(data, size, detail)) return false;
    sha_->Update(data, size);
    offset_ += static_cast<std::int64_t>(size);
    return true;
  }

  bool Header(const IndexEntry& e, std::wstring& detail) {
    written_.push_back({&e, static_cast<std::uint32_t>(offset_)});
    std::string h;
    PutLe32(h, 0x04034b50);
    PutLe16(h, 20);
    PutLe16(h, Flags(e.name));
    PutLe16(h, 0);
    PutLe16(h, 0);
    PutLe16(h, 0x21);
    PutLe32(h, e.crc32);
    PutLe32(h, static_cast<std::uint32_t>(e.size));
    PutLe32(h, static_cast<std::uint32_t>(e.size));
    PutLe16(h, static_cast<std::uint32_t>(e.name.size()));
    PutLe16(h, 0);
    h += e.name;
    return Emit(h.data(), h.size(), detail);
  }

  // The unchanged entries before entry `limit`, each hashed again as it is
  // copied: a file changed since the plan stops the upgrade's delta.
  bool CopyUnchangedBefore(std::size_t limit, std::wstring& detail) {
    for (; next_ < limit; ++next_) {
      const IndexEntry& e = index_.entries[next_];
      auto it = reuse_.find(next_);
      if (!e.IsFolder() && it == reuse_.end()) continue;  // fetched, or kept in place: not here
      if (!Header(e, detail)) return false;
      if (e.IsFolder()) continue;
      std::unique_ptr<Sha256> check = platform_.NewSha256();
      std::int64_t copied = 0;
      bool wrote = true;
      auto sink = [&](const char* data, std::size_t size) {
        copied += static_cast<std::int64_t>(size);
        if (copied > e.size) return false;
        check->Update(data, size);
        wrote = Emit(data, size, detail);
        return wrote;
      };
      if (!check || !source_.readInstalled || !source_.readInstalled(it->second, sink) || copied != e.size ||
          check->Final() != e.sha256) {
        if (wrote) detail = Utf8ToWide(it->second) + L" changed on disk since it was compared";
        return false;
      }
    }
    return true;
  }

  PackageFile& file_;
  const EntryIndex& index_;
  const DeltaSource& source_;
  std::unique_ptr<Sha256> sha_;
  Platform& platform_;
  std::map<std::size_t, std::string> reuse_;  // copied from another path
  std::set<std::size_t> inPlace_;
  std::vector<KeptEntry> kept_;
  std::vector<Written> written_;
  std::size_t next_ = 0;
  std::int64_t offset_ = 0;
  Sha256Digest digest_{};
};

}  // namespace

DeltaFetch FetchPackageDelta(Platform& platform, JobControl& control, const PackageEntry& package,
                             const DeltaSource& source, const std::wstring& folder, bool direct, const Logins& logins,
                             const std::function<void(std::int64_t size)>& planned, const ByteProgress& progress) {
  DeltaFetch d;
  auto fallback = [&](std::wstring why) {
    d.why = std::move(why);
    LogLine(Utf8ToWide(package.fileName) + L": the whole package is fetched: " + d.why);
    return std::move(d);
  };
  auto cancelled = [&] {
    PackageFetch r;
    r.kind = PackageFetch::Cancelled;
    r.detail = L"abandoned";
    d.fetch = std::move(r);
    return std::move(d);
  };
  if (!package.index) return fallback(L"no entry index is published for it");
  if (!source.recordTrusted) return fallback(L"no trusted record of what is installed");

  IndexFetch index = FetchEntryIndex(platform, control, package, direct, logins);
  d.bytes += index.bytes;
  if (index.cancelled || control.Cancelled()) return cancelled();
  if (!index.index) return fallback(index.detail);
  DeltaInput input;
  input.index = &*index.index;
  input.recordTrusted = source.recordTrusted;
  input.record = source.record;
  input.subfolder = source.subfolder;
  input.hashInstalled = source.hashInstalled;
  input.maxShare = source.maxShare;
  DeltaPlan plan = PlanDelta(input);
  if (control.Cancelled()) return cancelled();
  if (plan.whole) return fallback(Utf8ToWide(plan.why));
  d.fetchSize = index.bytes + plan.fetchBytes;
  LogLine(Utf8ToWide(package.fileName) + L": " + std::to_wstring(plan.reuse.size()) + L" entries kept, " +
          std::to_wstring(plan.ranges.size()) + L" ranges of " + std::to_wstring(plan.fetchBytes) + L" bytes fetched");
  if (planned) planned(d.fetchSize);

  std::wstring detail;
  std::unique_ptr<PackageFile> file = platform.CreatePackageFile(folder, Utf8ToWide(package.fileName), detail);
  if (!file) return fallback(L"cannot be written: " + detail);
  Assembler assembler(platform, *file, *index.index, plan, source);
  if (!assembler.Fits()) return fallback(L"the entries to install are too large for a ZIP without zip64");
  std::int64_t before = d.bytes;
  // The server ignores Range: its answer to the first range is the whole
  // package, read into the file nothing was written to yet and checked as a
  // whole download is. Broken or not the signed file, the caller fetches it
  // again whole.
  auto takeWhole = [&](Connection& connection, const HttpResponse&, std::int64_t& got) {
    LogLine(Utf8ToWide(package.fileName) + L": the server ignores Range; its answer is taken as the whole package");
    if (planned) planned(-1);
    std::unique_ptr<Sha256> sha = platform.NewSha256();
    if (!sha) return false;
    std::vector<char> buffer(256 * 1024);
    std::wstring why;
    while (got <= package.size) {
      std::size_t n = 0;
      if (connection.Read(buffer.data(), buffer.size(), n, why) != NetStatus::Ok) return false;
      if (n == 0) break;
      got += static_cast<std::int64_t>(n);
      if (got > package.size || !file->Write(buffer.data(), n, why)) return false;
      sha->Update(buffer.data(), n);
      if (progress) progress(got);
    }
    return got == package.size && sha->Final() == package.sha256;
  };
  RangeFetch ranges = FetchRanges(
      platform, control, package, *index.index, plan, direct, logins, assembler,
      [&](std::int64_t done) {
        if (progress) progress(before + done);
      },
      takeWhole);
  d.bytes += ranges.bytes;
  if (ranges.kind == RangeFetch::Cancelled) return cancelled();
  if (ranges.kind == RangeFetch::Fallback) return fallback(ranges.detail);
  if (ranges.kind == RangeFetch::Whole) {
    d.fetchSize = package.size;
    d.assembledSize = package.size;
    d.assembledSha256 = package.sha256;
    PackageFetch r;
    r.file = std::move(file);
    d.fetch = std::move(r);
    return d;
  }
  if (!assembler.Finish(detail)) return fallback(detail);
  d.assembledSize = assembler.Size();
  d.assembledSha256 = assembler.Digest();
  d.kept = assembler.TakeKept();
  PackageFetch r;
  r.file = std::move(file);
  d.fetch = std::move(r);
  return d;
}

std::string CheckIndexedPackage(
    Platform& platform, const EntryIndex& index,
    const std::function<bool(std::int64_t offset, char* out, std::size_t size)>& readAt) {
  std::vector<char> buffer(1 << 20);
  for (const IndexEntry& entry : index.entries) {
    EntryDecoder decoder(entry, platform.NewSha256());
    std::string why;
    for (std::int64_t at = entry.headerOffset; at < entry.End();) {
      std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(entry.End() - at, buffer.size()));
      if (!readAt(at, buffer.data(), take)) return entry.name + ": the package cannot be read there";
      if (!decoder.Feed(buffer.data(), take, {}, why)) return entry.name + ": " + why;
      at += static_cast<std::int64_t>(take);
    }
    if (!decoder.Finish(why)) return entry.name + ": " + why;
  }
  return {};
}

}  // namespace tovi::updater
