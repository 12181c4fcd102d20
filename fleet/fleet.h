// The fleet as its reports in the server's access logs show it: each
// machine's latest report, the versions day by day, the failures. Lines come
// in any order (rotated files, read in whatever order they were given): every
// question is answered by the reports' own times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fleet/report.h"

namespace tovi::fleet {

// "1.0.10" after "1.0.9": numbers compared as numbers, other parts as text.
int CompareVersions(std::string_view a, std::string_view b);

struct Counts {
  std::uint64_t lines = 0;
  std::uint64_t bad_lines = 0;     // not nginx's combined format
  std::uint64_t other_requests = 0;
  std::uint64_t reports = 0;
  std::uint64_t bad_reports = 0;   // the report address with a query not read
  std::int64_t first_time = 0;     // of any line read
  std::int64_t last_time = 0;
};

struct Options {
  std::int64_t now = 0;            // 0: the newest line's time
  int stale_days = 7;
  struct Target {
    std::string version;
    double percent = 0;
  };
  std::vector<Target> targets;
};

struct VersionCount {
  std::string version;  // "" for none
  std::uint32_t machines = 0;
};

struct MachineView {
  std::string id;
  std::int64_t last_seen = 0;
  std::string browser, runtime, installer, outcome, step;
  int code = 0;
};

struct Rollout {
  std::string version;
  double target_percent = -1;  // < 0: no target given
  std::uint32_t machines = 0;  // at this version or newer
  std::uint32_t of = 0;
  std::vector<double> daily_percent;  // one per day of Summary::days
};

struct FailureGroup {
  int code = 0;
  std::string outcome, step;
  std::uint64_t reports = 0;
  struct Machine {
    std::string id;
    std::int64_t time = 0;   // its latest report of this failure
    bool still = false;      // its latest report of all is this failure
  };
  std::vector<Machine> machines;  // each once: still failing first, then the most recent
  std::uint32_t still_failing = 0;
};

struct Summary {
  Counts counts;
  std::int64_t now = 0;
  std::uint32_t machines = 0;
  std::vector<VersionCount> browsers, runtimes, installers;  // newest version first
  std::string newest_browser;
  std::vector<Rollout> rollouts;  // the newest release first, then each target
  std::vector<FailureGroup> failures;  // most machines first
  int stale_days = 0;
  std::vector<MachineView> stale;  // longest unseen first
  // Day by day (UTC, the last 90 days at most), the machines seen so far by
  // the browser version of their latest report at the day's end.
  std::vector<std::int64_t> days;              // day numbers since 1970
  std::vector<std::string> daily_versions;     // the columns, newest first
  std::vector<std::vector<std::uint32_t>> daily_browsers;  // [day][column]
};

class Fleet {
 public:
  explicit Fleet(std::string report_path = "/app/tovi/report");

  // One line of an access log. False for a line that was counted as bad
  // (not combined format, or a report query not read), with *why saying so.
  bool AddLine(std::string_view line, std::string* why = nullptr);
  // A line too long to be one nginx wrote for a desktop: bad.
  void AddOverlongLine() { ++counts_.lines, ++counts_.bad_lines; }
  void AddReport(std::int64_t time, const Report& report);

  const Counts& counts() const { return counts_; }

  Summary Summarize(const Options& options) const;

 private:
  struct DayState {
    std::int32_t day;
    std::uint32_t browser;
    std::int64_t time;
  };
  struct Machine {
    std::int64_t last_time = INT64_MIN;
    std::uint32_t browser = 0, runtime = 0, installer = 0, outcome = 0, step = 0;
    int code = 0;
    std::vector<DayState> days;  // the last report of each day it reported
  };
  struct FailureKey {
    int code;
    std::uint32_t outcome, step;
    bool operator==(const FailureKey& o) const { return code == o.code && outcome == o.outcome && step == o.step; }
  };
  struct FailureKeyHash {
    std::size_t operator()(const FailureKey& k) const {
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(k.code) << 40) ^
                                        (static_cast<std::uint64_t>(k.outcome) << 20) ^ k.step);
    }
  };
  struct FailureData {
    std::uint64_t reports = 0;
    std::vector<std::pair<std::int64_t, std::uint32_t>> hits;  // time, machine
  };

  std::uint32_t Intern(const std::string& text);
  void Seen(std::int64_t time);

  std::string report_path_;
  Counts counts_;
  bool any_time_ = false;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::uint32_t> string_index_;
  std::unordered_map<std::string, std::uint32_t> machine_index_;
  std::vector<const std::string*> ids_;  // keys of machine_index_, by index
  std::vector<Machine> machines_;
  std::unordered_map<FailureKey, FailureData, FailureKeyHash> failures_;
  Report scratch_;
};

}  // namespace tovi::fleet
