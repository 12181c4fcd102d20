#include "updater/delta_fetch.h"

#include <algorithm>
#include <vector>

#include "base/run_log.h"
#include "base/text.h"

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
  Attached connection(platform, control, direct);
  HttpResponse response;
  std::wstring detail;
  NetStatus status = connection->Open(ref.url, 0, {}, logins.server, logins.proxy, response, detail);
  if (status == NetStatus::Cancelled) r.cancelled = true;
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
    status = connection->Read(buffer, sizeof buffer, got, detail);
    if (status == NetStatus::Cancelled) r.cancelled = true;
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
                       const ByteProgress& progress) {
  RangeFetch r;
  Attached connection(platform, control, direct);
  if (!connection) return Fallback(L"no connection", r);
  std::string validator;
  ResumePolicy policy;
  std::vector<char> buffer(64 * 1024);
  auto cancelled = [&] {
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
