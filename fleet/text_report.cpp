#include <cstdio>

#include "fleet/access_log.h"
#include "fleet/render.h"

namespace tovi::fleet {
namespace {

std::string Percent(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", p);
  return buf;
}

double Share(std::uint64_t part, std::uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string PadLeft(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string OrNone(const std::string& v) { return v.empty() ? "none" : v; }

void Versions(std::string& out, const char* title, const std::vector<VersionCount>& list, std::uint32_t machines) {
  out += title;
  out += '\n';
  if (list.empty()) out += "  (none)\n";
  for (const VersionCount& v : list) {
    out += "  " + Pad(OrNone(v.version), 20) + PadLeft(Grouped(v.machines), 10) + PadLeft(Percent(Share(v.machines, machines)), 8) + '\n';
  }
  out += '\n';
}

}  // namespace

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string TextReport(const Summary& s, std::size_t list_limit) {
  const Counts& c = s.counts;
  std::string out = "Tovi fleet report";
  if (c.lines > c.bad_lines) out += ", logs from " + DateTimeText(c.first_time) + " to " + DateTimeText(c.last_time);
  out += "\nNow: " + DateTimeText(s.now) + "\n";
  out += "Lines: " + Grouped(c.lines) + " read, " + Grouped(c.reports) + " reports, " + Grouped(c.other_requests) +
         " other requests, " + Grouped(c.bad_lines) + " skipped (" + Grouped(c.bad_lines - c.bad_reports) +
         " not nginx combined format, " + Grouped(c.bad_reports) + " report queries not read)\n";
  out += "Machines: " + Grouped(s.machines) + "\n\n";

  Versions(out, "Browser versions (machines by their latest report)", s.browsers, s.machines);
  Versions(out, "Runtime versions", s.runtimes, s.machines);
  Versions(out, "Installer versions", s.installers, s.machines);

  out += "Rollout (machines at the release or newer)\n";
  if (s.rollouts.empty()) out += "  (no browser version reported)\n";
  for (const Rollout& r : s.rollouts) {
    double share = Share(r.machines, r.of);
    out += "  " + Pad(r.version + (r.version == s.newest_browser ? " (newest)" : ""), 20) + PadLeft(Grouped(r.machines), 10) +
           " of " + Grouped(r.of) + PadLeft(Percent(share), 8);
    if (r.target_percent >= 0) {
      out += "  target " + Percent(r.target_percent) + (share >= r.target_percent ? ": reached" : ": not reached");
    }
    out += '\n';
  }
  out += '\n';

  out += "Failures by exit code and step (* still failing: its latest report)\n";
  if (s.failures.empty()) out += "  (none)\n";
  for (const FailureGroup& g : s.failures) {
    out += "  exit " + std::to_string(g.code) + " " + g.outcome + ", step " + (g.step.empty() ? "-" : g.step) + ": " +
           Grouped(g.machines.size()) + " machines, " + Grouped(g.reports) + " reports, " + Grouped(g.still_failing) +
           " still failing\n";
    std::size_t shown = list_limit ? std::min(list_limit, g.machines.size()) : g.machines.size();
    for (std::size_t i = 0; i < shown; ++i) {
      const FailureGroup::Machine& m = g.machines[i];
      out += "    " + std::string(m.still ? "* " : "  ") + m.id + "  " + DateTimeText(m.time) + '\n';
    }
    if (shown < g.machines.size()) out += "    ... and " + Grouped(g.machines.size() - shown) + " more\n";
  }
  out += '\n';

  out += "Not seen for " + std::to_string(s.stale_days) + " days (since " + DateTimeText(s.now - s.stale_days * 86400LL) +
         "): " + Grouped(s.stale.size()) + " machines\n";
  std::size_t shown = list_limit ? std::min(list_limit, s.stale.size()) : s.stale.size();
  for (std::size_t i = 0; i < shown; ++i) {
    const MachineView& m = s.stale[i];
    out += "  " + m.id + "  last seen " + DateTimeText(m.last_seen) + "  browser " + OrNone(m.browser) + ", runtime " +
           OrNone(m.runtime) + ", installer " + OrNone(m.installer) + ", " + m.outcome + " (exit " +
           std::to_string(m.code) + ")\n";
  }
  if (shown < s.stale.size()) out += "  ... and " + Grouped(s.stale.size() - shown) + " more\n";
  return out;
}

}  // namespace tovi::fleet
