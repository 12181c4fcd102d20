#include "updater/delta_plan.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "zip/entry_name.h"

namespace tovi::updater {

std::string InstalledPathOf(const std::string& subfolder, const std::string& entryName) {
  zip::EntryPath path = zip::ParseEntryName(entryName);
  if (!path.Safe() || path.isFolder || path.segments.empty()) return {};
  std::string out = subfolder;
  for (const std::string& segment : path.segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

namespace {

DeltaPlan Whole(std::string why) {
  DeltaPlan plan;
  plan.why = std::move(why);
  return plan;
}

}  // namespace

DeltaPlan PlanDelta(const DeltaInput& input) {
  if (input.index == nullptr) return Whole("no entry index");
  if (!input.recordTrusted) return Whole("no trusted record of what is installed");
  const EntryIndex& index = *input.index;

  // Installed content by its digest and size: an entry that moved to another
  // name is still taken from the disk.
  std::multimap<std::pair<Sha256Digest, std::int64_t>, const RecordedFile*> byContent;
  for (const RecordedFile& file : input.record) byContent.emplace(std::make_pair(file.sha256, file.size), &file);
  // The installed files holding an entry's content, in the order they are
  // tried: the one at the entry's own path first, then the others.
  auto candidates = [&](const IndexEntry& entry, const std::string& target) {
    std::vector<const RecordedFile*> files;
    auto [from, to] = byContent.equal_range(std::make_pair(entry.sha256, entry.size));
    for (auto it = from; it != to; ++it) {
      if (it->second->path == target) {
        files.insert(files.begin(), it->second);
      } else {
        files.push_back(it->second);
      }
    }
    return files;
  };
  // A file that cannot be hashed (the hash failing to finish, no memory for
  // its buffer) counts as damaged and is fetched: a throw must not leave a
  // helper thread, where it would end the process, nor unwind past joinable
  // threads.
  auto hashesIntact = [&](const RecordedFile& file) noexcept {
    if (!input.hashInstalled) return false;
    try {
      std::optional<Sha256Digest> digest = input.hashInstalled(file.path, file.size);
      return digest && *digest == file.sha256;
    } catch (...) {
      return false;
    }
  };
  // Each installed file is hashed at most once: a damaged one counts as gone.
  std::map<std::string, bool> intact;
  auto isIntact = [&](const RecordedFile& file) {
    auto it = intact.find(file.path);
    if (it != intact.end()) return it->second;
    bool ok = hashesIntact(file);
    intact.emplace(file.path, ok);
    return ok;
  };

  // The file each entry is compared with first, all hashed at once up front;
  // others only when one of those proves damaged.
  {
    std::vector<const RecordedFile*> first;
    std::map<std::string, bool> listed;
    for (const IndexEntry& entry : index.entries) {
      if (entry.IsFolder()) continue;
      std::vector<const RecordedFile*> files = candidates(entry, InstalledPathOf(input.subfolder, entry.name));
      if (!files.empty() && listed.emplace(files.front()->path, true).second) first.push_back(files.front());
    }
    // Largest first: the threads then end close together.
    std::stable_sort(first.begin(), first.end(),
                     [](const RecordedFile* a, const RecordedFile* b) { return a->size > b->size; });
    std::vector<char> ok(first.size(), 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < first.size();) ok[i] = hashesIntact(*first[i]);
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < input.hashThreads && static_cast<std::size_t>(t) < first.size(); ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: this one hashes the rest
      }
    }
    work();
    for (std::thread& t : helpers) t.join();
    for (std::size_t i = 0; i < first.size(); ++i) intact.emplace(first[i]->path, ok[i] != 0);
  }

  DeltaPlan plan;
  plan.whole = false;
  std::vector<std::size_t> fetch;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexEntry& entry = index.entries[i];
    if (entry.IsFolder()) continue;
    std::string target = InstalledPathOf(input.subfolder, entry.name);
    if (target.empty()) return Whole("an entry names no file: " + entry.name);
    const RecordedFile* source = nullptr;
    for (const RecordedFile* file : candidates(entry, target)) {
      if (isIntact(*file)) {
        source = file;
        break;
      }
    }
    if (source != nullptr) {
      plan.reuse.push_back({i, source->path});
    } else {
      fetch.push_back(i);
    }
  }
  if (plan.reuse.empty()) return Whole("nothing installed is reused");

  for (std::size_t i : fetch) {
    const IndexEntry& entry = index.entries[i];
    if (!plan.ranges.empty() && entry.headerOffset - plan.ranges.back().end <= kRangeMergeGap) {
      plan.ranges.back().end = entry.End();
      plan.ranges.back().entries.push_back(i);
    } else {
      plan.ranges.push_back({entry.headerOffset, entry.End(), {i}});
    }
  }
  for (const ByteRange& range : plan.ranges) plan.fetchBytes += range.end - range.first;
  if (plan.ranges.size() > kMaxRanges) return Whole("more than " + std::to_string(kMaxRanges) + " ranges");
  if (static_cast<double>(plan.fetchBytes) > input.maxShare * static_cast<double>(index.packageSize)) {
    return Whole("the changed entries are " + std::to_string(plan.fetchBytes) + " of " +
                 std::to_string(index.packageSize) + " bytes");
  }
  return plan;
}

}  // namespace tovi::updater
