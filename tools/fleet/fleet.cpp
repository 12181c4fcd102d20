// tovi-fleet [options] LOG...: what every desktop did, from the reports in the
// distribution server's nginx access logs (plain or gzip-compressed, rotated,
// in any order). Text on standard output; the HTML page only where told.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fleet/access_log.h"
#include "fleet/fleet.h"
#include "fleet/render.h"

namespace {

using namespace tovi::fleet;

constexpr int kBadLinesShown = 5;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tovi-fleet: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: tovi-fleet [--html FILE] [--target VERSION=PERCENT]... [--stale-days N]\n"
               "                  [--now YYYY-MM-DD[THH:MM:SS]] [--list N] [--path PATH] LOG...\n");
  return 2;
}

bool ParseCount(const char* text, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < 0 || v > max) return false;
  out = v;
  return true;
}

// "2026-12-17" or "2026-12-17T11:03:00" (UTC).
bool ParseNow(const std::string& text, std::int64_t& out) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  char tail = 0;
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if (!(n == 3 && text.size() == 10) && n != 6) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 1970) return false;
  out = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string html_path, report_path = "/app/tovi/report";
  long list_limit = 20;
  std::vector<std::string> logs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--html") {
      if (!value(html_path) || html_path.empty()) return Usage("--html needs a file");
    } else if (arg == "--target") {
      if (!value(v)) return Usage("--target needs VERSION=PERCENT");
      std::size_t eq = v.find('=');
      char* end = nullptr;
      double p = eq == std::string::npos ? -1 : std::strtod(v.c_str() + eq + 1, &end);
      if (eq == 0 || eq == std::string::npos || end == v.c_str() + eq + 1 || *end || !(p >= 0 && p <= 100))
        return Usage("--target " + v + ": not VERSION=PERCENT (0 to 100)");
      options.targets.push_back({v.substr(0, eq), p});
    } else if (arg == "--stale-days") {
      long n;
      if (!value(v) || !ParseCount(v.c_str(), 3650, n)) return Usage("--stale-days needs a number of days");
      options.stale_days = static_cast<int>(n);
    } else if (arg == "--now") {
      if (!value(v) || !ParseNow(v, options.now)) return Usage("--now needs YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (UTC)");
    } else if (arg == "--list") {
      if (!value(v) || !ParseCount(v.c_str(), 10000000, list_limit)) return Usage("--list needs a number (0: all)");
    } else if (arg == "--path") {
      if (!value(report_path) || report_path.empty() || report_path[0] != '/') return Usage("--path needs an absolute path");
    } else if (arg == "--help" || arg == "-h") {
      Usage("");
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      logs.push_back(arg);
    }
  }
  if (logs.empty()) return Usage("no log given");

  Fleet fleet(report_path);
  int shown = 0;
  bool read_all = true;
  std::string why;
  for (const std::string& path : logs) {
    std::uint64_t number = 0;
    LogReadResult r = ReadLogFile(path, [&](std::string_view line, bool overlong) {
      ++number;
      bool ok = true;
      if (overlong) {
        fleet.AddOverlongLine();
        why = "line too long";
        ok = false;
      } else {
        ok = fleet.AddLine(line, shown < kBadLinesShown ? &why : nullptr);
      }
      if (!ok && shown < kBadLinesShown) {
        std::fprintf(stderr, "tovi-fleet: %s:%llu: skipped: %s\n", path.c_str(),
                     static_cast<unsigned long long>(number), why.c_str());
        ++shown;
      }
    });
    if (!r.ok) {
      std::fprintf(stderr, "tovi-fleet: %s: %s\n", path.c_str(), r.error.c_str());
      read_all = false;
    }
  }
  const Counts& counts = fleet.counts();
  if (counts.bad_lines > static_cast<std::uint64_t>(shown)) {
    std::fprintf(stderr, "tovi-fleet: %llu lines skipped in all\n", static_cast<unsigned long long>(counts.bad_lines));
  }

  Summary summary = fleet.Summarize(options);
  std::string text = TextReport(summary, static_cast<std::size_t>(list_limit));
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!html_path.empty() && !WriteFile(html_path, HtmlReport(summary, static_cast<std::size_t>(list_limit)))) {
    std::fprintf(stderr, "tovi-fleet: cannot write %s: %s\n", html_path.c_str(), std::strerror(errno));
    return 1;
  }
  // A log that could not be read (missing, or its compression damaged) is
  // reported, and what could be read is still summed up.
  return read_all ? 0 : 1;
}
