// Upgrades that fetch only what changed: the entry index and its `index:`
// line, each entry checked as it arrives, and the plan of what is reused and
// what is fetched. Packages are real ZIP bytes made here with zlib.
#include <gtest/gtest.h>

#include <atomic>
#include <zlib.h>

#include <climits>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>

#include "base/le_bytes.h"
#include "base/text.h"
#include "updater/delta_fetch.h"
#include "updater/delta_plan.h"
#include "updater/entry_index.h"
#include "updater/infofile.h"
#include "updater/tests/fake_platform.h"

namespace tovi::updater {
namespace {

struct ZipInput {
  std::string name;
  std::string content;
  bool deflate = true;
};


std::string RawDeflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Sha256Digest Digest(const std::string& bytes) {
  Sha256Digest d{};
  DecodeHex(testing::Sha256Hex(bytes), d);
  return d;
}

// A ZIP of the entries (local headers with an extra field, then the central
// directory) and the index tovi-publish would write for it.
struct Package {
  std::string bytes;
  EntryIndex index;
};

Package MakePackage(const std::vector<ZipInput>& inputs) {
  Package p;
  std::string cd;
  for (const ZipInput& in : inputs) {
    IndexEntry e;
    e.name = in.name;
    e.method = in.deflate ? 8 : 0;
    std::string data = in.deflate ? RawDeflate(in.content) : in.content;
    e.crc32 = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(in.content.data()), static_cast<uInt>(in.content.size())));
    e.compressedSize = static_cast<std::int64_t>(data.size());
    e.size = static_cast<std::int64_t>(in.content.size());
    e.headerOffset = static_cast<std::int64_t>(p.bytes.size());
    std::string header;
    PutLe32(header, 0x04034b50);
    PutLe16(header, 20);
    PutLe16(header, 0);
    PutLe16(header, static_cast<std::uint32_t>(e.method));
    PutLe32(header, 0);
    PutLe32(header, e.crc32);
    PutLe32(header, static_cast<std::uint32_t>(e.compressedSize));
    PutLe32(header, static_cast<std::uint32_t>(e.size));
    PutLe16(header, static_cast<std::uint32_t>(e.name.size()));
    PutLe16(header, 4);
    header += e.name + std::string("\xfe\xca\0\0", 4);
    e.dataOffset = e.headerOffset + static_cast<std::int64_t>(header.size());
    e.sha256 = Digest(in.content);
    p.bytes += header + data;
    cd += "central directory entry " + e.name;  // never read by the agent
    p.index.entries.push_back(e);
  }
  p.bytes += cd;
  p.index.packageSize = static_cast<std::int64_t>(p.bytes.size());
  p.index.packageSha256 = Digest(p.bytes);
  return p;
}

std::string Big(char seed, std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + (x >> 24) % 4);
  }
  return s;
}

// Decodes the entry from `bytes` (its span in the package).
struct Decoded {
  bool ok = false;
  std::string content;
  std::string why;
};
Decoded Decode(const IndexEntry& entry, const std::string& span, std::size_t chunk = 7) {
  testing::FakePlatform platform;
  EntryDecoder decoder(entry, platform.NewSha256());
  Decoded d;
  auto sink = [&](const char* data, std::size_t size) {
    d.content.append(data, size);
    return true;
  };
  for (std::size_t at = 0; at < span.size(); at += chunk) {
    if (!decoder.Feed(span.data() + at, std::min(chunk, span.size() - at), sink, d.why)) return d;
  }
  d.ok = decoder.Finish(d.why);
  return d;
}

std::string SpanOf(const Package& p, const IndexEntry& e) {
  return p.bytes.substr(static_cast<std::size_t>(e.headerOffset), static_cast<std::size_t>(e.End() - e.headerOffset));
}

TEST(EntryIndex, WhatPublishWritesReadsBack) {
  Package p = MakePackage({{"tovi.exe", Big('a', 70000)}, {"locales/zh-CN.pak", "中文", false}, {"empty/", "", false}});
  std::string text = FormatEntryIndex(p.index);
  EntryIndexResult r = ParseEntryIndex(text);
  ASSERT_TRUE(r.index) << r.error;
  ASSERT_EQ(r.index->entries.size(), 3u);
  EXPECT_EQ(FormatEntryIndex(*r.index), text);
  EXPECT_EQ(r.index->entries[1].name, "locales/zh-CN.pak");
  EXPECT_EQ(r.index->entries[0].crc32, p.index.entries[0].crc32);
  EXPECT_TRUE(r.index->entries[2].IsFolder());
}

TEST(EntryIndex, RefusesWhatDepartsFromTheFormat) {
  const std::string sha(64, 'a');
  const std::string head = "tovi-index: 1\npackage: 1000 " + sha + "\n";
  auto entry = [&](const std::string& fields) { return head + "entry: " + fields + "\n"; };
  struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"tovi-index: 2\npackage: 1000 " + sha + "\nentry: 0 00000000 0 0 0 31 " + sha + " a\n", "unknown index format"},
      {head, "lists no entry"},
      {"tovi-index: 1\n", "names no package"},
      {"tovi-index: 1\npackage: 0 " + sha + "\n", "second line"},
      {entry("0 00000000 0 0 0 31 " + sha + " a\r"), "CR"},
      {entry("0 00000000 0 0 0 31 " + sha + " a") + "notes: x\n", "unknown key"},
      {entry("12 00000000 0 0 0 31 " + sha + " a"), "method"},
      {entry("0 0000000G 0 0 0 31 " + sha + " a"), "CRC-32"},
      {entry("0 00000000 5 4 0 31 " + sha + " a"), "stored entry's sizes differ"},
      {entry("0 00000000 0 0 0 30 " + sha + " a"), "local header"},
      {entry("8 00000000 990 0 0 31 " + sha + " a"), "past the package"},
      {entry("0 00000000 0 0 0 040 " + sha + " a"), "number"},
      {entry("0 00000000 0 0 0 31 " + sha + " ../a"), "safe entry name"},
      {entry("0 00000000 0 0 0 31 " + sha + " nul.txt"), "safe entry name"},
      {entry("0 00000000 0 0 0 31 " + sha + " a\tb"), "control character"},
      {entry("0 00000000 0 0 0 31 " + sha) , "entry line is"},
      {entry("8 00000000 10 20 0 31 " + sha + " a") + "entry: 8 00000000 10 20 40 71 " + sha + " b\n", "overlaps"},
      {entry("0 00000000 0 0 0 40 " + sha + " Tovi.exe") + "entry: 0 00000000 0 0 40 80 " + sha + " tovi.EXE\n",
       "same name"},
      {entry("0 00000000 1 1 0 31 " + sha + " d/"), "folder entry has content"},
  };
  for (const auto& c : cases) {
    EntryIndexResult r = ParseEntryIndex(c.text);
    EXPECT_FALSE(r.index) << c.text;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << c.text << " -> " << r.error;
  }
}

TEST(EntryDecoder, InflatesAndChecksEachEntryAsItArrives) {
  std::string big = Big('b', 300000);
  Package p = MakePackage({{"a.dll", big}, {"b.txt", "stored text", false}, {"zero.dat", ""}});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    Decoded a = Decode(p.index.entries[0], SpanOf(p, p.index.entries[0]), chunk);
    ASSERT_TRUE(a.ok) << a.why;
    EXPECT_EQ(a.content, big);
  }
  Decoded b = Decode(p.index.entries[1], SpanOf(p, p.index.entries[1]));
  EXPECT_TRUE(b.ok) << b.why;
  EXPECT_EQ(b.content, "stored text");
  EXPECT_TRUE(Decode(p.index.entries[2], SpanOf(p, p.index.entries[2])).ok);
}

TEST(EntryDecoder, RefusesBytesThatDoNotMatchTheIndex) {
  Package p = MakePackage({{"a.dll", Big('c', 50000)}, {"b.dll", Big('d', 50000)}, {"c.txt", "plain", false}});
  const IndexEntry& a = p.index.entries[0];
  struct Case {
    const char* what;
    IndexEntry entry;
    std::string span;
    const char* why;
  };
  std::vector<Case> cases;
  {  // the index's offset lands on another entry's header
    IndexEntry lie = a;
    lie.headerOffset = p.index.entries[1].headerOffset;
    lie.dataOffset = p.index.entries[1].dataOffset;
    cases.push_back({"offset of another entry", lie, SpanOf(p, p.index.entries[1]), "names another entry"});
  }
  {
    IndexEntry lie = a;
    lie.sha256[0] ^= 1;
    cases.push_back({"signed hash differs", lie, SpanOf(p, a), "SHA-256"});
  }
  {
    std::string span = SpanOf(p, a);
    span[span.size() / 2] ^= 0x55;
    cases.push_back({"damaged data", a, span, ""});
  }
  {
    std::string span = SpanOf(p, a);
    cases.push_back({"ends early", a, span.substr(0, span.size() - 10), "end"});
  }
  {
    IndexEntry lie = p.index.entries[2];
    lie.size = lie.compressedSize = 4;
    cases.push_back({"sizes differ", lie, SpanOf(p, p.index.entries[2]).substr(0, 30 + 5 + 4 + 4), "sizes"});
  }
  {
    std::string span = SpanOf(p, p.index.entries[2]);
    span[6] = 1;  // encrypted
    cases.push_back({"encrypted", p.index.entries[2], span, "encrypted"});
  }
  {
    std::string span = SpanOf(p, a);
    span[0] = 'X';
    cases.push_back({"no header", a, span, "no local header"});
  }
  for (const Case& c : cases) {
    Decoded d = Decode(c.entry, c.span);
    EXPECT_FALSE(d.ok) << c.what;
    EXPECT_NE(d.why.find(c.why), std::string::npos) << c.what << ": " << d.why;
  }
  // More bytes than the entry spans are refused as they arrive.
  testing::FakePlatform platform;
  EntryDecoder decoder(a, platform.NewSha256());
  std::string why, span = SpanOf(p, a) + "x";
  EXPECT_FALSE(decoder.Feed(span.data(), span.size(), {}, why));
}

TEST(InfoFileIndexLine, FollowsItsPackageOnly) {
  auto infoUrl = *ParseHttpsUrl("https://dist.example.com/app/tovi/tovi.inf", false);
  const std::string sha(64, 'b'), pkg = "package: https://dist.example.com/app/tovi/tovi.zip 100 " + sha + "\n";
  const std::string sig = "signature: " + std::string(63, '0') + "1" + std::string(63, '0') + "1\n";
  const std::string head = "tovi-inf: 1\nversion: 1.0\nmethod: download-only\n";
  const std::string index = "index: https://dist.example.com/app/tovi/tovi.zip.idx 900 " + sha + "\n";

  InfoFileResult ok = ParseInfoFile(head + pkg + index + sig, infoUrl);
  ASSERT_TRUE(ok.file) << ok.error;
  ASSERT_TRUE(ok.file->packages[0].index);
  EXPECT_EQ(ok.file->packages[0].index->size, 900);
  EXPECT_EQ(ok.file->packages[0].index->url.path, "/app/tovi/tovi.zip.idx");
  InfoFileResult none = ParseInfoFile(head + pkg + sig, infoUrl);
  ASSERT_TRUE(none.file) << none.error;
  EXPECT_FALSE(none.file->packages[0].index);

  struct {
    std::string text;
    const char* why;
  } cases[] = {
      {head + index + pkg + sig, "out of order"},
      {head + pkg + index + index + sig, "one index line"},
      {head + pkg + "index: https://dist.example.com/app/tovi/other.idx 900 " + sha + "\n" + sig, ".idx"},
      {head + pkg + "index: https://dist.example.com:8443/app/tovi/tovi.zip.idx 900 " + sha + "\n" + sig, ".idx"},
      {head + pkg + "index: https://dist.example.com/app/tovi/tovi.zip.idx 99999999 " + sha + "\n" + sig, "32 MiB"},
      {head + pkg + "index: https://dist.example.com/app/tovi/tovi.zip.idx 900\n" + sig, "ADDRESS SIZE SHA256"},
  };
  for (const auto& c : cases) {
    InfoFileResult r = ParseInfoFile(c.text, infoUrl);
    EXPECT_FALSE(r.file) << c.text;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
  }
}

// -- the plan

struct Installed {
  std::vector<RecordedFile> record;
  std::map<std::string, std::string> disk;  // what is really there
  std::map<std::string, std::function<void()>> hashThrows;  // a hash that fails this way
};

Installed InstalledFrom(const std::vector<ZipInput>& files, const std::string& subfolder) {
  Installed in;
  for (const ZipInput& f : files) {
    std::string path = InstalledPathOf(subfolder, f.name);
    in.record.push_back({path, static_cast<std::int64_t>(f.content.size()), Digest(f.content)});
    in.disk[path] = f.content;
  }
  return in;
}

DeltaPlan Plan(const Package& next, const Installed& installed, bool trusted = true, double maxShare = 0.6,
               std::atomic<int>* hashes = nullptr) {
  DeltaInput input;
  input.index = &next.index;
  input.recordTrusted = trusted;
  input.record = installed.record;
  input.subfolder = "bin";
  input.maxShare = maxShare;
  input.hashInstalled = [&](const std::string& path, std::int64_t size) -> std::optional<Sha256Digest> {
    if (hashes) ++*hashes;
    if (auto fail = installed.hashThrows.find(path); fail != installed.hashThrows.end()) fail->second();
    auto it = installed.disk.find(path);
    if (it == installed.disk.end() || static_cast<std::int64_t>(it->second.size()) != size) return std::nullopt;
    return Digest(it->second);
  };
  return PlanDelta(input);
}

std::map<std::string, std::string> Reused(const Package& p, const DeltaPlan& plan) {
  std::map<std::string, std::string> out;
  for (const Reuse& r : plan.reuse) out[p.index.entries[r.entry].name] = r.source;
  return out;
}

std::vector<std::string> Fetched(const Package& p, const DeltaPlan& plan) {
  std::vector<std::string> out;
  for (const ByteRange& r : plan.ranges)
    for (std::size_t i : r.entries) out.push_back(p.index.entries[i].name);
  return out;
}

TEST(DeltaPlan, ReusesWhatIsInstalledIntactAndFetchesTheRest) {
  std::string lib = Big('L', 400000), libNext = Big('M', 400000);
  std::vector<ZipInput> releaseN = {{"libcef.dll", lib},         {"unchanged.pak", Big('u', 30000)},
                                    {"old/name.dat", Big('r', 20000)}, {"removed.txt", Big('x', 10000)},
                                    {"changed.bin", Big('c', 20000)},  {"damaged.bin", Big('d', 20000)}};
  Installed installed = InstalledFrom(releaseN, "bin");
  installed.disk["bin/damaged.bin"][100] ^= 1;  // same size, other bytes: repaired by the upgrade

  Package next = MakePackage({{"libcef.dll", libNext},
                              {"unchanged.pak", Big('u', 30000)},
                              {"new/name.dat", Big('r', 20000)},  // renamed
                              {"changed.bin", Big('C', 20000)},
                              {"damaged.bin", Big('d', 20000)},
                              {"added.txt", Big('a', 5000)},
                              {"folder/", "", false}});
  DeltaPlan plan = Plan(next, installed, true, 0.99);
  ASSERT_FALSE(plan.whole) << plan.why;
  EXPECT_EQ(Reused(next, plan),
            (std::map<std::string, std::string>{{"unchanged.pak", "bin/unchanged.pak"},
                                                {"new/name.dat", "bin/old/name.dat"}}));
  EXPECT_EQ(Fetched(next, plan), (std::vector<std::string>{"libcef.dll", "changed.bin", "damaged.bin", "added.txt"}));
  // changed.bin, damaged.bin and added.txt lie side by side: one request.
  ASSERT_EQ(plan.ranges.size(), 2u);
  EXPECT_EQ(plan.ranges[0].first, next.index.entries[0].headerOffset);
  EXPECT_EQ(plan.ranges[0].end, next.index.entries[0].End());
  EXPECT_EQ(plan.ranges[1].first, next.index.entries[3].headerOffset);
  EXPECT_EQ(plan.ranges[1].end, next.index.entries[5].End());
  EXPECT_EQ(plan.fetchBytes, (plan.ranges[0].end - plan.ranges[0].first) + (plan.ranges[1].end - plan.ranges[1].first));
}

TEST(DeltaPlan, FallsBackToTheWholePackage) {
  std::vector<ZipInput> releaseN = {{"libcef.dll", Big('L', 200000)}, {"a.pak", Big('a', 20000)}};
  Installed installed = InstalledFrom(releaseN, "bin");
  Package small = MakePackage({{"libcef.dll", Big('L', 200000)}, {"a.pak", Big('A', 20000)}});
  Package large = MakePackage({{"libcef.dll", Big('M', 200000)}, {"a.pak", Big('a', 20000)}});
  Package nothingKept = MakePackage({{"other.dll", Big('o', 2000)}});
  Installed gone = installed;
  gone.disk.clear();

  EXPECT_FALSE(Plan(small, installed).whole);
  struct {
    const char* what;
    DeltaPlan plan;
    const char* why;
  } cases[] = {
      {"no trusted record", Plan(small, installed, false), "no trusted record"},
      {"changed share above the threshold", Plan(large, installed), "bytes"},
      {"nothing installed is reused", Plan(nothingKept, installed), "nothing installed"},
      {"installed files all gone", Plan(small, gone), "nothing installed"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.plan.whole) << c.what;
    EXPECT_TRUE(c.plan.reuse.empty() && c.plan.ranges.empty()) << c.what;
    EXPECT_NE(c.plan.why.find(c.why), std::string::npos) << c.what << ": " << c.plan.why;
  }
}

TEST(DeltaPlan, HashesEachInstalledFileOnce) {
  std::string same = Big('s', 10000);
  Installed installed = InstalledFrom({{"one.dat", same}, {"big.dll", Big('b', 100000)}}, "bin");
  // Three entries with the same content, and one changed.
  Package next = MakePackage({{"one.dat", same}, {"two.dat", same}, {"three.dat", same}, {"big.dll", Big('B', 1000)}});
  std::atomic<int> hashes{0};
  DeltaPlan plan = Plan(next, installed, true, 0.6, &hashes);
  ASSERT_FALSE(plan.whole) << plan.why;
  EXPECT_EQ(plan.reuse.size(), 3u);
  EXPECT_EQ(hashes, 1);
}

// A hash that throws, on a helper thread or on the planning one, in the
// first round or when a damaged file sends the plan to another copy: that
// file counts as damaged and its entry is fetched.
TEST(DeltaPlan, AFileThatCannotBeHashedIsFetched) {
  std::vector<ZipInput> releaseN;
  for (char c : std::string("abcdefgh")) releaseN.push_back({std::string(1, c) + ".pak", Big(c, 20000 + c)});
  releaseN.push_back({"copy.dat", Big('p', 5000)});
  releaseN.push_back({"orig.dat", Big('p', 5000)});
  Installed installed = InstalledFrom(releaseN, "bin");
  installed.disk["bin/orig.dat"][10] ^= 1;  // damaged: the plan turns to bin/copy.dat
  auto noMemory = [] { throw std::bad_alloc(); };
  auto hashFails = [] { throw std::runtime_error("the hash could not finish"); };
  for (const char* path : {"bin/a.pak", "bin/c.pak", "bin/e.pak", "bin/g.pak"}) installed.hashThrows[path] = noMemory;
  installed.hashThrows["bin/copy.dat"] = hashFails;

  std::vector<ZipInput> next = releaseN;
  next.pop_back();
  next.pop_back();
  next.push_back({"orig.dat", Big('p', 5000)});  // copy.dat gone from the release
  Package package = MakePackage(next);
  DeltaPlan plan = Plan(package, installed, true, 0.99);
  ASSERT_FALSE(plan.whole) << plan.why;
  EXPECT_EQ(Reused(package, plan), (std::map<std::string, std::string>{{"b.pak", "bin/b.pak"},
                                                                       {"d.pak", "bin/d.pak"},
                                                                       {"f.pak", "bin/f.pak"},
                                                                       {"h.pak", "bin/h.pak"}}));
  EXPECT_EQ(Fetched(package, plan), (std::vector<std::string>{"a.pak", "c.pak", "e.pak", "g.pak", "orig.dat"}));
}

}  // namespace
}  // namespace tovi::updater

// -- the ranges, against the scripted server

namespace tovi::updater {
namespace {

using testing::FakePlatform;
using testing::Route;

const char kPackageUrl[] = "https://dist.example.com/app/tovi/bin.zip";

class MemoryStaging : public EntryStaging {
 public:
  std::map<std::string, std::string> committed;
  std::unique_ptr<EntryOutput> Open(const IndexEntry& entry, std::wstring&) override {
    struct Output : EntryOutput {
      MemoryStaging* staging;
      std::string name, bytes;
      bool Write(const char* data, std::size_t size, std::wstring&) override {
        bytes.append(data, size);
        return true;
      }
      bool Commit(std::wstring&) override {
        staging->committed[name] = bytes;
        return true;
      }
    };
    auto out = std::make_unique<Output>();
    out->staging = this;
    out->name = entry.name;
    return out;
  }
};

struct RangeRun {
  RangeFetch result;
  std::vector<testing::Request> requests;
  std::map<std::string, std::string> staged;
};

RangeRun FetchChanged(const Package& p, const EntryIndex& index, const DeltaPlan& plan, Route route) {
  FakePlatform platform;
  route.body = p.bytes;
  route.etag = "\"v2\"";
  platform.SetRoute(kPackageUrl, route);
  PackageEntry package;
  package.url = *ParseHttpsUrl(kPackageUrl, true);
  package.fileName = "bin.zip";
  package.size = static_cast<std::int64_t>(p.bytes.size());
  package.sha256 = Digest(p.bytes);
  JobControl control;
  MemoryStaging staging;
  RangeRun run;
  run.result = FetchRanges(platform, control, package, index, plan, true, {}, staging, {});
  run.requests = platform.Requests();
  run.staged = staging.committed;
  return run;
}

struct RangeFixture {
  std::vector<ZipInput> releaseN = {{"libcef.dll", Big('L', 300000)}, {"a.pak", Big('a', 40000)},
                                    {"b.pak", Big('b', 40000)},       {"c.pak", Big('c', 40000)},
                                    {"d.pak", Big('d', 40000)}};
  Installed installed = InstalledFrom(releaseN, "bin");
  // a.pak and b.pak changed side by side, d.pak after an unchanged c.pak.
  Package next = MakePackage({{"libcef.dll", Big('L', 300000)}, {"a.pak", Big('A', 40000)},
                              {"b.pak", Big('B', 40000), false}, {"c.pak", Big('c', 40000)},
                              {"d.pak", Big('D', 40000)}});
  DeltaPlan plan = Plan(next, installed);
};

TEST(RangeFetch, FetchesOnlyTheChangedEntriesAndResumesPerRange) {
  RangeFixture f;
  ASSERT_FALSE(f.plan.whole) << f.plan.why;
  ASSERT_EQ(f.plan.ranges.size(), 2u);
  for (std::vector<std::int64_t> drops : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{25000, 0, 100}}) {
    Route route;
    route.dropAfter = drops;  // request i breaks off after so many bytes
    RangeRun run = FetchChanged(f.next, f.next.index, f.plan, route);
    ASSERT_EQ(run.result.kind, RangeFetch::Ok) << WideToUtf8(run.result.detail);
    EXPECT_EQ(run.staged, (std::map<std::string, std::string>{
                              {"a.pak", Big('A', 40000)}, {"b.pak", Big('B', 40000)}, {"d.pak", Big('D', 40000)}}));
    EXPECT_EQ(run.result.bytes, f.plan.fetchBytes);
    // Each request picks up at the byte the one before reached, If-Range
    // holding it to the same file.
    std::int64_t expectFrom = f.plan.ranges[0].first;
    std::size_t range = 0;
    for (std::size_t i = 0; i < run.requests.size(); ++i) {
      const testing::Request& q = run.requests[i];
      EXPECT_EQ(q.from, expectFrom) << i;
      EXPECT_EQ(q.last, f.plan.ranges[range].end - 1) << i;
      EXPECT_EQ(q.ifRange, i == 0 ? "" : "\"v2\"") << i;
      std::int64_t sent = std::min(i < drops.size() ? drops[i] : INT64_MAX, q.last + 1 - q.from);
      expectFrom = q.from + sent;
      if (expectFrom == f.plan.ranges[range].end && range + 1 < f.plan.ranges.size()) {
        expectFrom = f.plan.ranges[++range].first;
      }
    }
    EXPECT_EQ(run.requests.size(), 2 + drops.size());
  }
}

TEST(RangeFetch, FallsBackAtEveryDoubt) {
  RangeFixture f;
  EntryIndex lyingOffset = f.next.index;  // b.pak's offsets point at c.pak
  lyingOffset.entries[2].headerOffset = f.next.index.entries[3].headerOffset;
  lyingOffset.entries[2].dataOffset = f.next.index.entries[3].dataOffset;
  DeltaPlan lyingPlan = f.plan;
  lyingPlan.ranges = {{lyingOffset.entries[2].headerOffset, lyingOffset.entries[2].End(), {2}}};
  EntryIndex wrongHash = f.next.index;
  wrongHash.entries[4].sha256[5] ^= 0x20;

  Route ignoresRange;
  ignoresRange.ignoreRange = true;
  Route changedFile;
  changedFile.changedOn = {0};
  Route gone;
  gone.unreachableFrom = 0;
  struct {
    const char* what;
    RangeRun run;
    const char* why;
  } cases[] = {
      {"a range answered 200", FetchChanged(f.next, f.next.index, f.plan, ignoresRange), "ignores Range"},
      {"an index that lies about an offset", FetchChanged(f.next, lyingOffset, lyingPlan, {}), "names another entry"},
      {"bytes that fail the signed hash", FetchChanged(f.next, wrongHash, f.plan, {}), "SHA-256"},
      {"the package replaced between two ranges", FetchChanged(f.next, f.next.index, f.plan, changedFile), "changed"},
      {"no server", FetchChanged(f.next, f.next.index, f.plan, gone), "broke"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run.result.kind, RangeFetch::Fallback) << c.what;
    EXPECT_NE(WideToUtf8(c.run.result.detail).find(c.why), std::string::npos)
        << c.what << ": " << WideToUtf8(c.run.result.detail);
  }
}

TEST(RangeFetch, TheIndexIsTakenOnlyAsSigned) {
  RangeFixture f;
  std::string text = FormatEntryIndex(f.next.index);
  auto fetch = [&](const std::string& served, std::int64_t signedSize, const Sha256Digest& signedSha,
                   const Sha256Digest& packageSha) {
    FakePlatform platform;
    Route route;
    route.body = served;
    platform.SetRoute(std::string(kPackageUrl) + ".idx", route);
    PackageEntry package;
    package.url = *ParseHttpsUrl(kPackageUrl, true);
    package.size = static_cast<std::int64_t>(f.next.bytes.size());
    package.sha256 = packageSha;
    package.index = PackageIndexRef{*ParseHttpsUrl(std::string(kPackageUrl) + ".idx", true), signedSize, signedSha};
    JobControl control;
    return FetchEntryIndex(platform, control, package, true, {});
  };
  const Sha256Digest packageSha = Digest(f.next.bytes), indexSha = Digest(text);
  IndexFetch ok = fetch(text, static_cast<std::int64_t>(text.size()), indexSha, packageSha);
  ASSERT_TRUE(ok.index) << WideToUtf8(ok.detail);
  EXPECT_EQ(ok.index->entries.size(), 5u);

  std::string changed = text;
  changed[changed.size() - 3] ^= 1;
  Sha256Digest otherPackage = packageSha;
  otherPackage[0] ^= 1;
  std::string otherText = text;
  otherText.replace(otherText.find("package: ") + 9, std::to_string(f.next.bytes.size()).size(),
                    std::to_string(f.next.bytes.size() + 1));
  struct {
    const char* what;
    IndexFetch r;
    const char* why;
  } cases[] = {
      {"changed on the server", fetch(changed, static_cast<std::int64_t>(text.size()), indexSha, packageSha),
       "signed size"},
      {"longer than signed", fetch(text + "x", static_cast<std::int64_t>(text.size()), indexSha, packageSha),
       "larger"},
      {"for another package", fetch(text, static_cast<std::int64_t>(text.size()), indexSha, otherPackage),
       "another package"},
      {"signed but refused", fetch(otherText, static_cast<std::int64_t>(otherText.size()), Digest(otherText), packageSha),
       "another package"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.r.index) << c.what;
    EXPECT_NE(WideToUtf8(c.r.detail).find(c.why), std::string::npos) << c.what << ": " << WideToUtf8(c.r.detail);
  }
}

// A byte every 20 ms keeps WinINet's time-outs quiet: the watchdog drops
// each of a delta's transfers (the index, the ranges) that trickles, or that
// goes on past its deadline, and the upgrade takes the whole package.
TEST(RangeFetch, ATrickleOrADeadlinePassedGivesWayToTheWholePackage) {
  RangeFixture f;
  std::string text = FormatEntryIndex(f.next.index);
  struct {
    const char* what;
    bool index;                // the entry index trickles, else the ranges
    std::int64_t minBytes;     // per window; 1: a trickle passes, the deadline ends it
    const char* why;
  } cases[] = {
      {"a trickled index", true, 1024, "fewer than 1 KiB came in 0 seconds"},
      {"trickled ranges", false, 1024, "fewer than 1 KiB"},
      {"an index past its deadline", true, 1, "took longer than 1 seconds"},
      {"ranges past their deadline", false, 1, "took longer than"},
  };
  for (const auto& c : cases) {
    TransferTiming& t = Timing();
    t.stallWindow = std::chrono::milliseconds(300);
    t.stallMinBytes = c.minBytes;
    t.deadlineAllowance = std::chrono::milliseconds(600);
    t.minAverageRate = std::int64_t{1} << 40;
    Route trickled;
    trickled.trickleRequests = 1000;
    std::wstring detail;
    if (c.index) {
      FakePlatform platform;
      trickled.body = text;
      platform.SetRoute(std::string(kPackageUrl) + ".idx", trickled);
      PackageEntry package;
      package.url = *ParseHttpsUrl(kPackageUrl, true);
      package.size = static_cast<std::int64_t>(f.next.bytes.size());
      package.sha256 = Digest(f.next.bytes);
      package.index = PackageIndexRef{*ParseHttpsUrl(std::string(kPackageUrl) + ".idx", true),
                                      static_cast<std::int64_t>(text.size()), Digest(text)};
      JobControl control;
      IndexFetch r = FetchEntryIndex(platform, control, package, true, {});
      EXPECT_FALSE(r.index) << c.what;
      EXPECT_FALSE(r.cancelled) << c.what;
      detail = r.detail;
    } else {
      RangeRun run = FetchChanged(f.next, f.next.index, f.plan, trickled);
      EXPECT_EQ(run.result.kind, RangeFetch::Fallback) << c.what;
      detail = run.result.detail;
    }
    EXPECT_NE(WideToUtf8(detail).find(c.why), std::string::npos) << c.what << ": " << WideToUtf8(detail);
    Timing() = TransferTiming{};
  }
}

}  // namespace
}  // namespace tovi::updater

// -- the whole delta, the package rebuilt from the installed tree and ranges

#include <zip.h>

namespace tovi::updater {
namespace {

std::map<std::string, std::string> Unzip(const std::string& path) {
  std::map<std::string, std::string> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) return {{"<not a ZIP>", std::to_string(error)}};
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(static_cast<std::size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f && st.size > 0) zip_fread(f, content.data(), st.size);
    if (f) zip_fclose(f);
    out[st.name] = content;
  }
  zip_close(z);
  return out;
}

struct DeltaRun {
  DeltaFetch d;
  std::map<std::string, std::string> unzipped;
  std::vector<testing::Request> requests;
};

DeltaRun RunDelta(const Package& next, const Installed& installed, bool published = true,
                  const std::map<std::string, std::string>& diskAtCopy = {}) {
  FakePlatform platform;
  std::string text = FormatEntryIndex(next.index);
  Route pkgRoute, idxRoute;
  pkgRoute.body = next.bytes;
  idxRoute.body = text;
  platform.SetRoute(kPackageUrl, pkgRoute);
  platform.SetRoute(std::string(kPackageUrl) + ".idx", idxRoute);
  PackageEntry package;
  package.url = *ParseHttpsUrl(kPackageUrl, true);
  package.fileName = "bin.zip";
  package.size = static_cast<std::int64_t>(next.bytes.size());
  package.sha256 = Digest(next.bytes);
  if (published) {
    package.index = PackageIndexRef{*ParseHttpsUrl(std::string(kPackageUrl) + ".idx", true),
                                    static_cast<std::int64_t>(text.size()), Digest(text)};
  }
  DeltaSource source;
  source.recordTrusted = true;
  source.record = installed.record;
  source.subfolder = "bin";
  source.hashInstalled = [&](const std::string& path, std::int64_t size) -> std::optional<Sha256Digest> {
    auto it = installed.disk.find(path);
    if (it == installed.disk.end() || static_cast<std::int64_t>(it->second.size()) != size) return std::nullopt;
    return Digest(it->second);
  };
  // What the disk holds when the copy reads it (a file may change after the plan).
  std::map<std::string, std::string> disk = installed.disk;
  for (const auto& [path, bytes] : diskAtCopy) disk[path] = bytes;
  source.readInstalled = [&](const std::string& path, const std::function<bool(const char*, std::size_t)>& sink) {
    auto it = disk.find(path);
    if (it == disk.end()) return false;
    for (std::size_t at = 0; at < it->second.size(); at += 5000)
      if (!sink(it->second.data() + at, std::min<std::size_t>(5000, it->second.size() - at))) return false;
    return true;
  };
  JobControl control;
  DeltaRun run;
  run.d = FetchPackageDelta(platform, control, package, source, platform.Folder(), true, {}, {}, {});
  run.requests = platform.Requests();
  if (run.d.fetch && run.d.fetch->kind == PackageFetch::Ok) {
    std::wstring why;
    EXPECT_TRUE(run.d.fetch->file->Commit(why));
    std::string bytes = platform.ReadFile("bin.zip");
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), run.d.assembledSize);
    EXPECT_EQ(Digest(bytes), run.d.assembledSha256);
    run.unzipped = Unzip(platform.folder + "/bin.zip");
  }
  run.d.fetch.reset();
  EXPECT_TRUE(platform.FolderFiles().empty() || platform.FolderFiles() == std::vector<std::string>{"bin.zip"});
  return run;
}

using Content = std::pair<std::int64_t, Sha256Digest>;
std::map<std::string, Content> KeptOf(const DeltaFetch& d) {
  std::map<std::string, Content> out;
  for (const KeptEntry& k : d.kept) out[k.path] = {k.size, k.sha256};
  return out;
}
Content ContentOf(const std::string& bytes) { return {static_cast<std::int64_t>(bytes.size()), Digest(bytes)}; }

TEST(PackageDelta, HandsOverTheChangedEntriesAndKeepsTheRestInPlace) {
  RangeFixture f;
  DeltaRun run = RunDelta(f.next, f.installed);
  ASSERT_TRUE(run.d.why.empty()) << WideToUtf8(run.d.why);
  EXPECT_EQ(run.unzipped, (std::map<std::string, std::string>{
                              {"a.pak", Big('A', 40000)}, {"b.pak", Big('B', 40000)}, {"d.pak", Big('D', 40000)}}));
  // Paths below the package's folder, content as the index signs it.
  EXPECT_EQ(KeptOf(run.d), (std::map<std::string, Content>{{"libcef.dll", ContentOf(Big('L', 300000))},
                                                            {"c.pak", ContentOf(Big('c', 40000))}}));
  std::int64_t indexSize = static_cast<std::int64_t>(FormatEntryIndex(f.next.index).size());
  EXPECT_EQ(run.d.bytes, indexSize + f.plan.fetchBytes);
  EXPECT_EQ(run.d.fetchSize, run.d.bytes);
  EXPECT_EQ(run.requests.size(), 3u);  // the index and two ranges
}

// An entry that moved to another name comes from the installed file that
// holds it, copied into the package; a folder entry is made; nothing changed
// at all gives a package of neither.
TEST(PackageDelta, EntriesInstalledUnderAnotherNameAreCopiedIntoThePackage) {
  RangeFixture f;
  Package moved = MakePackage({{"libcef.dll", Big('L', 300000)},
                               {"locales/", "", false},
                               {"locales/a.pak", Big('a', 40000)},
                               {"b.pak", Big('b', 40000)},
                               {"c.pak", Big('c', 40000)},
                               {"d.pak", Big('D', 40000)}});
  DeltaRun run = RunDelta(moved, f.installed);
  ASSERT_TRUE(run.d.why.empty()) << WideToUtf8(run.d.why);
  EXPECT_EQ(run.unzipped, (std::map<std::string, std::string>{
                              {"locales/", ""}, {"locales/a.pak", Big('a', 40000)}, {"d.pak", Big('D', 40000)}}));
  EXPECT_EQ(run.d.kept.size(), 3u);  // libcef.dll, b.pak, c.pak

  Package same = MakePackage(f.releaseN);
  run = RunDelta(same, f.installed);
  ASSERT_TRUE(run.d.why.empty()) << WideToUtf8(run.d.why);
  EXPECT_TRUE(run.unzipped.empty());
  EXPECT_EQ(run.d.kept.size(), 5u);
  EXPECT_EQ(run.requests.size(), 1u);  // the index only
}

TEST(PackageDelta, FallsBackWithNothingLeftBehind) {
  RangeFixture f;
  Package moved = MakePackage({{"libcef.dll", Big('L', 300000)}, {"renamed.pak", Big('c', 40000)}});
  struct {
    const char* what;
    DeltaRun run;
    const char* why;
  } cases[] = {
      {"no index published", RunDelta(f.next, f.installed, false), "no entry index"},
      {"a moved file changed after the plan", RunDelta(moved, f.installed, true, {{"bin/c.pak", Big('x', 40000)}}),
       "changed on disk"},
      {"a moved file shrank after the plan", RunDelta(moved, f.installed, true, {{"bin/c.pak", "short"}}),
       "changed on disk"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.run.unzipped.empty()) << c.what;
    EXPECT_NE(WideToUtf8(c.run.d.why).find(c.why), std::string::npos) << c.what << ": " << WideToUtf8(c.run.d.why);
  }
}

}  // namespace
}  // namespace tovi::updater

// -- the agent: what the window counts, and what the program is handed

#include "updater/auAutoUpgrader.h"
#include "updater/tests/recording_view.h"

namespace tovi::updater {
namespace {

struct AgentRun {
  TauPackageResult result;
  std::string file;  // what the program is handed
  DownloadProgress lastProgress;
  std::vector<std::string> log;
  std::vector<int> packageAnswers;  // the statuses of the package's requests
};

AgentRun RunAgent(const Package& next, const Installed& installed, Route packageRoute) {
  auto platform = std::make_shared<FakePlatform>();
  const std::string info = "https://dist.example.com/app/tovi/tovi_bin.inf";
  std::string index = FormatEntryIndex(next.index);
  Route infoRoute, indexRoute;
  infoRoute.body = platform->Sign("tovi-inf: 2\n" + platform->Stamp("tovi runtime") + "version: 2.0\nmethod: download-only\npackage: " +
                                  std::string(kPackageUrl) + " " + std::to_string(next.bytes.size()) + " " +
                                  testing::Sha256Hex(next.bytes) + "\nindex: " + kPackageUrl + ".idx " +
                                  std::to_string(index.size()) + " " + testing::Sha256Hex(index) + "\n");
  indexRoute.body = index;
  packageRoute.body = next.bytes;
  platform->SetRoute(info, infoRoute);
  platform->SetRoute(kPackageUrl, packageRoute);
  platform->SetRoute(std::string(kPackageUrl) + ".idx", indexRoute);

  AgentRun run;
  bool finished = false;
  TauAutoUpgrader agent(nullptr, platform);
  agent.ServerHost = L"dist.example.com";
  agent.InfoFileURL = L"/app/tovi/tovi_bin.inf";
  agent.DistPublicKey = platform->PublicKeyHex();
  agent.ShowMessages = 0;
  agent.DownloadDir = platform->Folder();
  agent.VersionNumber = L"1.0";
  auto source = std::make_shared<DeltaSource>();
  source->recordTrusted = true;
  source->record = installed.record;
  source->subfolder = "bin";
  source->hashInstalled = [&](const std::string& path, std::int64_t size) -> std::optional<Sha256Digest> {
    auto it = installed.disk.find(path);
    if (it == installed.disk.end() || static_cast<std::int64_t>(it->second.size()) != size) return std::nullopt;
    return Digest(it->second);
  };
  source->readInstalled = [&](const std::string& path, const std::function<bool(const char*, std::size_t)>& sink) {
    auto it = installed.disk.find(path);
    return it != installed.disk.end() && sink(it->second.data(), it->second.size());
  };
  agent.DeltaSourceFor = [&](const std::wstring& name) -> std::shared_ptr<const DeltaSource> {
    EXPECT_EQ(name, L"bin.zip");
    return source;
  };
  agent.OnFinished = [&](TauAutoUpgrader*, TauOutcome, const std::wstring&) { finished = true; };
  agent.SetView(std::make_unique<testing::RecordingView>(run.log, testing::RecordingView::Answers{}));
  agent.CheckUpdate();
  EXPECT_TRUE(platform->PumpUntil([&] { return finished; }, 30000));
  EXPECT_EQ(agent.LastOutcome(), TauOutcome::Upgraded);
  if (agent.PackageResults().size() == 1) run.result = agent.PackageResults()[0];
  run.file = platform->ReadFile("bin.zip");
  run.lastProgress = static_cast<testing::RecordingView*>(agent.View())->lastProgress;
  for (const testing::Request& r : platform->Requests())
    if (r.url == kPackageUrl) run.packageAnswers.push_back(r.status);
  return run;
}

TEST(AgentDelta, HandsOverTheChangedEntriesWithTheKeptListAndCountsTheBytesFetched) {
  RangeFixture f;
  AgentRun run = RunAgent(f.next, f.installed, {});
  ASSERT_EQ(run.result.State, TauPackageState::Verified) << WideToUtf8(run.result.Detail);
  std::map<std::string, std::pair<std::uint64_t, Sha256Digest>> kept;
  for (const TauKeptFile& k : run.result.Kept) kept[k.Path] = {k.Size, k.Sha256};
  EXPECT_EQ(kept, (std::map<std::string, std::pair<std::uint64_t, Sha256Digest>>{
                      {"libcef.dll", {300000, Digest(Big('L', 300000))}}, {"c.pak", {40000, Digest(Big('c', 40000))}}}));
  // The program checks it installs this very file: its size and hash.
  EXPECT_EQ(run.result.Size, run.file.size());
  EXPECT_EQ(run.result.Sha256, Digest(run.file));
  EXPECT_NE(run.file, f.next.bytes);
  std::int64_t fetched = static_cast<std::int64_t>(FormatEntryIndex(f.next.index).size()) + f.plan.fetchBytes;
  EXPECT_EQ(run.lastProgress.fileSize, fetched);
  EXPECT_EQ(run.lastProgress.fileDone, fetched);
  EXPECT_EQ(run.lastProgress.allDone, fetched);
  EXPECT_EQ(run.lastProgress.allSize, fetched);
}

// A server that ignores Range answers the first range with the whole
// package: that answer is the download, not a second request, unless it
// breaks off.
TEST(AgentDelta, AServerThatIgnoresRangeGivesTheWholePackageInItsFirstAnswer) {
  RangeFixture f;
  struct {
    const char* what;
    std::vector<std::int64_t> dropAfter;
    std::vector<int> answers;
  } cases[] = {
      {"answered whole", {}, {200}},
      {"the whole answer breaks off", {5000}, {200, 200}},
  };
  for (const auto& c : cases) {
    Route ignoresRange;
    ignoresRange.ignoreRange = true;
    ignoresRange.dropAfter = c.dropAfter;
    AgentRun run = RunAgent(f.next, f.installed, ignoresRange);
    ASSERT_EQ(run.result.State, TauPackageState::Verified) << c.what << ": " << WideToUtf8(run.result.Detail);
    EXPECT_EQ(run.packageAnswers, c.answers) << c.what;
    EXPECT_TRUE(run.file == f.next.bytes) << c.what;
    EXPECT_TRUE(run.result.Kept.empty()) << c.what;
    EXPECT_EQ(run.result.Size, f.next.bytes.size()) << c.what;
    EXPECT_EQ(run.result.Sha256, Digest(f.next.bytes)) << c.what;
    EXPECT_EQ(run.lastProgress.fileSize, static_cast<std::int64_t>(f.next.bytes.size())) << c.what;
    EXPECT_EQ(run.lastProgress.fileDone, static_cast<std::int64_t>(f.next.bytes.size())) << c.what;
  }
}

}  // namespace
}  // namespace tovi::updater

namespace tovi::updater {
namespace {

TEST(IndexedPackageCheck, EveryListedEntryIsDecodedFromThePackage) {
  RangeFixture f;
  FakePlatform platform;
  auto check = [&](const EntryIndex& index) {
    return CheckIndexedPackage(platform, index, [&](std::int64_t offset, char* out, std::size_t size) {
      if (offset + static_cast<std::int64_t>(size) > static_cast<std::int64_t>(f.next.bytes.size())) return false;
      std::copy_n(f.next.bytes.data() + offset, size, out);
      return true;
    });
  };
  EXPECT_EQ(check(f.next.index), "");
  EntryIndex lying = f.next.index;
  lying.entries[3].sha256[0] ^= 1;
  EXPECT_EQ(check(lying), "c.pak: the entry's SHA-256 differs from the index");
}

}  // namespace
}  // namespace tovi::updater
