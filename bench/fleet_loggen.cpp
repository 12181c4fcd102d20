// tovi-fleet-loggen: a day-by-day nginx access log (combined format) of a
// fleet of desktops reporting their runs, mixed with the server's ordinary
// file requests, for the fleet report's benchmark and its page test. The
// same seed gives the same log, byte for byte.
//
//   tovi-fleet-loggen [--machines N] [--days N] [--lines N] [--seed N]
//                     [--start YYYY-MM-DD] [--bad-every N] [--out FILE]
//
// Four browser releases roll out through three rings (pilot, early, broad)
// with a few failures of each kind, some machines broken for good and some
// that stop reporting.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fleet/access_log.h"
#include "fleet/report.h"

namespace {

using tovi::fleet::Report;

struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
};

struct Release {
  const char* browser;
  int day;  // the day it is published, from the log's first day
};
const Release kReleases[] = {{"1.0.1", -100}, {"1.0.2", 6}, {"1.0.3", 14}, {"1.0.4", 22}};
constexpr int kReleaseCount = sizeof kReleases / sizeof kReleases[0];

struct Machine {
  char id[33];
  std::uint32_t address;
  int ring;         // 0 pilot, 1 early, 2 broad
  int lag;          // days after its ring's start
  int browser;      // release index
  int quiet_from;   // the day it stops reporting; INT32_MAX: never
  int broken_code;  // 0, or the failure it always ends with
};

struct Event {
  std::int64_t time;  // seconds within the log
  std::int32_t machine;
  std::int16_t kind;  // 0: report, else the ordinary request's kind
  std::int16_t code;
  std::int8_t browser;
  std::int8_t step;
  std::int32_t duration_ms;
};

const char* const kRings[] = {"pilot", "early", "broad"};
const char* const kSteps[] = {"done", "check", "download", "verify", "close", "install"};
const int kRingStart[] = {0, 2, 5};

int Usage() {
  std::fprintf(stderr,
               "usage: tovi-fleet-loggen [--machines N] [--days N] [--lines N] [--seed N] [--start YYYY-MM-DD]\n"
               "                         [--bad-every N] [--out FILE]\n");
  return 2;
}

// The failure of an upgrade that did not go through: code and step.
void Failure(Random& rng, int& code, int& step) {
  std::uint32_t r = rng.Below(100);
  if (r < 35) code = 3, step = 2;        // server unreachable mid-download
  else if (r < 45) code = 3, step = 1;   // ... at the check
  else if (r < 60) code = 7, step = 4;   // the browser would not close
  else if (r < 72) code = 5, step = 3;   // a package refused
  else if (r < 84) code = 6, step = 5;   // a write failed
  else if (r < 92) code = 8, step = 4;   // cancelled at the question
  else if (r < 97) code = 4, step = 1;   // information file refused
  else code = 12, step = 5;
}

}  // namespace

int main(int argc, char** argv) {
  long machines_n = 10000, days = 30, lines = 1000000, bad_every = 10000;
  unsigned long long seed = 1;
  std::string start = "2026-11-18", out_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    bool number = *v && !*end && n >= 0;
    if (a == "--machines" && number && n > 0) machines_n = n;
    else if (a == "--days" && number && n > 0 && n <= 365) days = n;
    else if (a == "--lines" && number) lines = n;
    else if (a == "--bad-every" && number) bad_every = n;
    else if (a == "--seed" && number) seed = static_cast<unsigned long long>(n);
    else if (a == "--start") start = v;
    else if (a == "--out") out_path = v;
    else return Usage();
  }
  int y, m, d;
  if (std::sscanf(start.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return Usage();
  const std::int64_t epoch = tovi::fleet::DaysFromCivil(y, m, d) * 86400;

  Random rng{seed};
  std::vector<Machine> machines(static_cast<std::size_t>(machines_n));
  for (std::size_t i = 0; i < machines.size(); ++i) {
    Machine& mc = machines[i];
    std::snprintf(mc.id, sizeof mc.id, "%016llx%016llx", static_cast<unsigned long long>(rng.Next()),
                  static_cast<unsigned long long>(rng.Next()));
    mc.address = 0x0A000000u | static_cast<std::uint32_t>(i + 1);
    std::uint32_t r = rng.Below(100);
    mc.ring = r < 5 ? 0 : r < 25 ? 1 : 2;
    mc.lag = static_cast<int>(rng.Below(4));
    mc.browser = 0;
    mc.quiet_from = rng.Below(100) < 2 ? static_cast<int>(rng.Below(static_cast<std::uint32_t>(days))) : INT32_MAX;
    mc.broken_code = rng.Below(200) == 0 ? 6 : 0;
  }

  // The reports, day by day.
  std::vector<std::vector<Event>> by_day(static_cast<std::size_t>(days));
  std::uint64_t reports = 0;
  for (int day = 0; day < days; ++day) {
    for (std::size_t i = 0; i < machines.size(); ++i) {
      Machine& mc = machines[i];
      if (day >= mc.quiet_from || rng.Below(10) == 0) continue;  // off that day
      int target = 0;
      for (int k = 0; k < kReleaseCount; ++k) {
        if (day >= kReleases[k].day + kRingStart[mc.ring] + mc.lag) target = k;
      }
      Event e{};
      e.machine = static_cast<std::int32_t>(i);
      e.time = day * 86400LL + 7 * 3600 + rng.Below(11 * 3600);  // working hours
      int code = 1, step = 1;
      if (mc.browser < target) {
        if (mc.broken_code) {
          code = mc.broken_code, step = 5;
        } else if (rng.Below(100) < 6) {
          Failure(rng, code, step);
        } else {
          code = 0, step = 0;
          mc.browser = target;
        }
      }
      e.code = static_cast<std::int16_t>(code);
      e.step = static_cast<std::int8_t>(step);
      e.browser = static_cast<std::int8_t>(mc.browser);
      e.duration_ms = static_cast<std::int32_t>(code == 1 ? 300 + rng.Below(900) : 8000 + rng.Below(60000));
      by_day[static_cast<std::size_t>(day)].push_back(e);
      ++reports;
    }
  }
  // Ordinary requests fill the log up to `lines`.
  std::uint64_t fill = static_cast<std::uint64_t>(lines) > reports ? static_cast<std::uint64_t>(lines) - reports : 0;
  for (int day = 0; day < days; ++day) {
    std::uint64_t n = fill / static_cast<std::uint64_t>(days) + (static_cast<std::uint64_t>(day) < fill % static_cast<std::uint64_t>(days) ? 1 : 0);
    auto& events = by_day[static_cast<std::size_t>(day)];
    for (std::uint64_t k = 0; k < n; ++k) {
      Event e{};
      e.machine = static_cast<std::int32_t>(rng.Below(static_cast<std::uint32_t>(machines.size())));
      e.time = day * 86400LL + rng.Below(86400);
      e.kind = static_cast<std::int16_t>(1 + rng.Below(8));
      events.push_back(e);
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
  }

  FILE* out = out_path.empty() ? stdout : std::fopen(out_path.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "tovi-fleet-loggen: cannot write %s\n", out_path.c_str());
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* agent_browser = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Tovi/1.0";
  std::uint64_t written = 0;
  char when[40];
  std::int64_t when_for = -1;
  for (int day = 0; day < days; ++day) {
    for (const Event& e : by_day[static_cast<std::size_t>(day)]) {
      ++written;
      const Machine& mc = machines[static_cast<std::size_t>(e.machine)];
      if (e.time != when_for) {
        // Local time of a server at UTC+8.
        std::int64_t local = epoch + e.time + 8 * 3600;
        int yy, mm, dd;
        std::string date = tovi::fleet::DateText(local);
        std::sscanf(date.c_str(), "%d-%d-%d", &yy, &mm, &dd);
        std::int64_t s = ((local % 86400) + 86400) % 86400;
        std::snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d +0800", dd, kMonths[mm - 1], yy,
                      static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
        when_for = e.time;
      }
      char ip[16];
      std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", mc.address >> 24, (mc.address >> 16) & 255, (mc.address >> 8) & 255,
                    mc.address & 255);
      if (bad_every && written % static_cast<std::uint64_t>(bad_every) == 0) {
        // A line cut short, as a full disk or a crash leaves one.
        std::fprintf(out, "%s - - [%s] \"GET /app/tovi/tovi.zip HT\n", ip, when);
        continue;
      }
      if (e.kind == 0) {
        Report r;
        r.id = mc.id;
        r.browser = kReleases[e.browser].browser;
        r.runtime = e.time / 86400 >= 12 ? "2.1.1" : "2.1.0";
        r.installer = e.time / 86400 >= 20 ? "1.0.1" : "1.0.0";
        r.code = e.code;
        r.outcome = tovi::fleet::OutcomeWord(e.code);
        r.step = kSteps[e.step];
        r.ring = kRings[mc.ring];
        r.duration_ms = e.duration_ms;
        std::fprintf(out, "%s - - [%s] \"GET /app/tovi/report?%s HTTP/1.1\" 204 0 \"-\" \"ToviSetup/%s\"\n", ip, when,
                     tovi::fleet::ReportQuery(r).c_str(), r.installer.c_str());
        continue;
      }
      switch (e.kind) {
        case 1:
        case 2:
          std::fprintf(out, "%s - - [%s] \"GET /app/tovi/tovi.inf HTTP/1.1\" 200 %u \"-\" \"ToviSetup/1.0.0\"\n", ip,
                       when, 800 + (mc.address & 63));
          break;
        case 3:
          std::fprintf(out, "%s - - [%s] \"GET /app/tovi/tovi_bin.inf HTTP/1.1\" 304 0 \"-\" \"ToviSetup/1.0.0\"\n", ip,
                       when);
          break;
        case 4:
          std::fprintf(out, "%s - - [%s] \"GET /app/tovi/tovi.zip HTTP/1.1\" 206 1048576 \"-\" \"ToviSetup/1.0.0\"\n",
                       ip, when);
          break;
        case 5:
          std::fprintf(out, "%s - - [%s] \"GET /app/tovi/notes/1.0.%u.html HTTP/1.1\" 200 %u \"https://intranet.example/it\" \"%s\"\n",
                       ip, when, 1 + (mc.address & 3), 4000 + (mc.address & 1023), agent_browser);
          break;
        case 6:
          std::fprintf(out, "%s - - [%s] \"GET /favicon.ico HTTP/1.1\" 404 153 \"-\" \"%s\"\n", ip, when, agent_browser);
          break;
        case 7:
          std::fprintf(out, "%s - - [%s] \"HEAD /app/tovi/tovi.zip HTTP/1.1\" 200 0 \"-\" \"curl/7.88.1\"\n", ip, when);
          break;
        default:
          std::fprintf(out, "%s - - [%s] \"GET /app/tovi/ HTTP/1.1\" 403 153 \"-\" \"%s\"\n", ip, when, agent_browser);
      }
    }
  }
  if (std::fflush(out) != 0 || (out != stdout && std::fclose(out) != 0)) {
    std::fprintf(stderr, "tovi-fleet-loggen: write failed\n");
    return 1;
  }
  std::fprintf(stderr, "tovi-fleet-loggen: %llu lines, %llu reports, %ld machines, %ld days\n",
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(reports), machines_n, days);
  return 0;
}
