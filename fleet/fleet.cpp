#include "fleet/fleet.h"

#include <algorithm>
#include <climits>

#include "fleet/access_log.h"

namespace tovi::fleet {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::int64_t DayOf(std::int64_t seconds) { return seconds / 86400 - ((seconds % 86400) < 0); }

// The days drawn: at most this many, up to `now`, so that one line with a
// wild date cannot make the charts (or the work) huge.
constexpr std::int64_t kMaxDays = 90;

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t i0 = i, j0 = j;
      while (i0 < a.size() && a[i0] == '0') ++i0;
      while (j0 < b.size() && b[j0] == '0') ++j0;
      i = i0, j = j0;
      while (i < a.size() && IsDigit(a[i])) ++i;
      while (j < b.size() && IsDigit(b[j])) ++j;
      if (i - i0 != j - j0) return i - i0 < j - j0 ? -1 : 1;
      int c = a.substr(i0, i - i0).compare(b.substr(j0, j - j0));
      if (c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    if (i >= a.size()) return -1;
    if (j >= b.size()) return 1;
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i, ++j;
  }
  return 0;
}

Fleet::Fleet(std::string report_path) : report_path_(std::move(report_path)) { Intern(""); }

std::uint32_t Fleet::Intern(const std::string& text) {
  auto it = string_index_.find(text);
  if (it != string_index_.end()) return it->second;
  auto index = static_cast<std::uint32_t>(strings_.size());
  strings_.push_back(text);
  string_index_.emplace(text, index);
  return index;
}

void Fleet::Seen(std::int64_t time) {
  if (!any_time_ || time < counts_.first_time) counts_.first_time = time;
  if (!any_time_ || time > counts_.last_time) counts_.last_time = time;
  any_time_ = true;
}

bool Fleet::AddLine(std::string_view line, std::string* why) {
  ++counts_.lines;
  AccessLine access;
  if (!ParseCombinedLine(line, access)) {
    ++counts_.bad_lines;
    if (why) *why = "not an nginx combined-format line";
    return false;
  }
  Seen(access.time);
  std::string_view target = access.target;
  if (access.method != "GET" || target.size() <= report_path_.size() ||
      target.compare(0, report_path_.size(), report_path_) != 0 || target[report_path_.size()] != '?') {
    ++counts_.other_requests;
    return true;
  }
  std::string reason;
  if (!ParseReportQuery(target.substr(report_path_.size() + 1), scratch_, why ? &reason : nullptr)) {
    ++counts_.bad_lines;
    ++counts_.bad_reports;
    if (why) *why = "report not read: " + reason;
    return false;
  }
  AddReport(access.time, scratch_);
  return true;
}

void Fleet::AddReport(std::int64_t time, const Report& report) {
  ++counts_.reports;
  Seen(time);
  auto [it, added] = machine_index_.emplace(report.id, static_cast<std::uint32_t>(machines_.size()));
  if (added) {
    machines_.emplace_back();
    ids_.push_back(&it->first);
  }
  std::uint32_t index = it->second;
  Machine& m = machines_[index];
  std::uint32_t browser = Intern(report.browser);
  // Reports of one second keep the order read.
  if (time >= m.last_time) {
    m.last_time = time;
    m.browser = browser;
    m.runtime = Intern(report.runtime);
    m.installer = Intern(report.installer);
    m.outcome = Intern(report.outcome);
    m.step = Intern(report.step);
    m.code = report.code;
  }
  auto day = static_cast<std::int32_t>(DayOf(time));
  // Kept in day order; logs read in order add at the end.
  auto d = m.days.end();
  while (d != m.days.begin() && (d - 1)->day >= day) --d;
  if (d == m.days.end() || d->day != day) {
    m.days.insert(d, {day, browser, time});
  } else if (time >= d->time) {
    d->browser = browser;
    d->time = time;
  }
  if (!Succeeded(report.code)) {
    FailureData& f = failures_[{report.code, Intern(report.outcome), Intern(report.step)}];
    ++f.reports;
    f.hits.emplace_back(time, index);
  }
}

Summary Fleet::Summarize(const Options& options) const {
  Summary s;
  s.counts = counts_;
  s.now = options.now != 0 ? options.now : counts_.last_time;
  s.machines = static_cast<std::uint32_t>(machines_.size());
  s.stale_days = options.stale_days;

  auto tally = [&](std::uint32_t Machine::*field) {
    std::vector<std::uint32_t> per_string(strings_.size());
    for (const Machine& m : machines_) ++per_string[m.*field];
    std::vector<VersionCount> out;
    for (std::size_t i = 0; i < per_string.size(); ++i) {
      if (per_string[i]) out.push_back({strings_[i], per_string[i]});
    }
    std::sort(out.begin(), out.end(), [](const VersionCount& a, const VersionCount& b) {
      if (a.version.empty() != b.version.empty()) return b.version.empty();
      return CompareVersions(a.version, b.version) > 0;
    });
    return out;
  };
  s.browsers = tally(&Machine::browser);
  s.runtimes = tally(&Machine::runtime);
  s.installers = tally(&Machine::installer);
  if (!s.browsers.empty()) s.newest_browser = s.browsers.front().version;

  // The days drawn, and each machine's browser at each day's end.
  std::int64_t last_day = DayOf(s.now);
  std::int64_t first_day = last_day;
  for (const Machine& m : machines_) {
    for (const DayState& d : m.days) first_day = std::min<std::int64_t>(first_day, d.day);
  }
  first_day = std::max(first_day, last_day - kMaxDays + 1);
  std::size_t day_count = static_cast<std::size_t>(last_day - first_day + 1);
  for (std::int64_t d = first_day; d <= last_day; ++d) s.days.push_back(d);
  // Machines by browser (as string index), day by day.
  std::vector<std::vector<std::uint32_t>> per_string(day_count, std::vector<std::uint32_t>(strings_.size()));
  for (const Machine& m : machines_) {
    std::size_t next = 0;
    std::uint32_t current = UINT32_MAX;
    for (std::size_t k = 0; k < day_count; ++k) {
      std::int64_t day = first_day + static_cast<std::int64_t>(k);
      while (next < m.days.size() && m.days[next].day <= day) current = m.days[next++].browser;
      if (current != UINT32_MAX) ++per_string[k][current];
    }
  }
  std::vector<std::uint32_t> used;
  for (std::uint32_t i = 0; i < strings_.size(); ++i) {
    for (std::size_t k = 0; k < day_count; ++k) {
      if (per_string[k][i]) {
        used.push_back(i);
        break;
      }
    }
  }
  std::sort(used.begin(), used.end(), [this](std::uint32_t a, std::uint32_t b) {
    if (strings_[a].empty() != strings_[b].empty()) return strings_[b].empty();
    return CompareVersions(strings_[a], strings_[b]) > 0;
  });
  for (std::uint32_t i : used) s.daily_versions.push_back(strings_[i]);
  for (std::size_t k = 0; k < day_count; ++k) {
    std::vector<std::uint32_t> row;
    for (std::uint32_t i : used) row.push_back(per_string[k][i]);
    s.daily_browsers.push_back(std::move(row));
  }

  // Rollouts: the newest release, then each target asked for.
  std::vector<Options::Target> wanted;
  if (!s.newest_browser.empty()) wanted.push_back({s.newest_browser, -1});
  for (const Options::Target& t : options.targets) {
    auto same = std::find_if(wanted.begin(), wanted.end(), [&](const Options::Target& w) { return w.version == t.version; });
    if (same != wanted.end()) {
      same->percent = t.percent;
    } else {
      wanted.push_back(t);
    }
  }
  for (const Options::Target& t : wanted) {
    Rollout r;
    r.version = t.version;
    r.target_percent = t.percent;
    r.of = s.machines;
    std::vector<bool> at_least(strings_.size());
    for (std::size_t i = 0; i < strings_.size(); ++i) {
      at_least[i] = !strings_[i].empty() && CompareVersions(strings_[i], t.version) >= 0;
    }
    for (const Machine& m : machines_) r.machines += at_least[m.browser] ? 1 : 0;
    for (std::size_t k = 0; k < day_count; ++k) {
      std::uint64_t seen = 0, at = 0;
      for (std::size_t i = 0; i < strings_.size(); ++i) {
        seen += per_string[k][i];
        if (at_least[i]) at += per_string[k][i];
      }
      r.daily_percent.push_back(seen ? 100.0 * static_cast<double>(at) / static_cast<double>(seen) : 0.0);
    }
    s.rollouts.push_back(std::move(r));
  }

  // Failures by exit code and step, each machine once.
  for (const auto& [key, data] : failures_) {
    FailureGroup g;
    g.code = key.code;
    g.outcome = strings_[key.outcome];
    g.step = strings_[key.step];
    g.reports = data.reports;
    auto hits = data.hits;
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<bool> listed(machines_.size());
    for (const auto& [time, machine] : hits) {
      if (listed[machine]) continue;
      listed[machine] = true;
      const Machine& m = machines_[machine];
      bool still = m.code == key.code && m.outcome == key.outcome && m.step == key.step && m.last_time == time;
      g.machines.push_back({*ids_[machine], time, still});
      if (still) ++g.still_failing;
    }
    std::stable_partition(g.machines.begin(), g.machines.end(), [](const FailureGroup::Machine& f) { return f.still; });
    s.failures.push_back(std::move(g));
  }
  std::sort(s.failures.begin(), s.failures.end(), [](const FailureGroup& a, const FailureGroup& b) {
    if (a.machines.size() != b.machines.size()) return a.machines.size() > b.machines.size();
    if (a.code != b.code) return a.code < b.code;
    return a.step < b.step;
  });

  // Machines not seen for stale_days.
  std::int64_t cutoff = s.now - static_cast<std::int64_t>(options.stale_days) * 86400;
  for (std::size_t i = 0; i < machines_.size(); ++i) {
    const Machine& m = machines_[i];
    if (m.last_time >= cutoff) continue;
    s.stale.push_back({*ids_[i], m.last_time, strings_[m.browser], strings_[m.runtime], strings_[m.installer],
                       strings_[m.outcome], strings_[m.step], m.code});
  }
  std::sort(s.stale.begin(), s.stale.end(), [](const MachineView& a, const MachineView& b) {
    return a.last_seen != b.last_seen ? a.last_seen < b.last_seen : a.id < b.id;
  });
  return s;
}

}  // namespace tovi::fleet
