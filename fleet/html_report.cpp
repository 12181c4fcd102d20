#include <algorithm>
#include <cstdio>

#include "fleet/access_log.h"
#include "fleet/render.h"

namespace tovi::fleet {
namespace {

// Red is kept for failures.
const char* const kColors[] = {"#1f6fb4", "#e8800c", "#2c9e3c", "#17a2b8", "#8a5cc0", "#8c564b", "#d35fb7", "#7f7f7f"};
constexpr std::size_t kColorCount = sizeof kColors / sizeof kColors[0];

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string Percent(double p) { return Num(p) + "%"; }

double Share(std::uint64_t part, std::uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

std::string OrNone(const std::string& v) { return v.empty() ? "none" : HtmlEscape(v); }

std::string ShortDate(std::int64_t day) { return DateText(day * 86400).substr(5); }

// A round step for an axis up to `max` with about four lines.
std::uint64_t AxisStep(std::uint64_t max) {
  std::uint64_t step = 1;
  while (step * 4 < max) {
    if (step * 2 * 4 >= max) return step * 2;
    if (step * 5 * 4 >= max) return step * 5;
    step *= 10;
  }
  return step;
}

void Swatch(std::string& out, const char* color, const std::string& label) {
  out += "<span class=\"key\"><span class=\"sw\" style=\"background:";
  out += color;
  out += "\"></span>" + label + "</span>";
}

// Stacked bars: machines by browser version, day by day. The seven newest
// versions get a colour each, the rest share grey.
void VersionsChart(std::string& out, const Summary& s) {
  const double w = 580, h = 290, left = 52, right = 10, top = 12, bottom = 30;
  std::size_t columns = s.daily_versions.size();
  std::size_t own = std::min(columns, kColorCount - 1);
  std::uint64_t max = 1;
  for (const auto& row : s.daily_browsers) {
    std::uint64_t total = 0;
    for (auto n : row) total += n;
    max = std::max(max, total);
  }
  std::uint64_t step = AxisStep(max);
  std::uint64_t top_value = (max + step - 1) / step * step;
  double plot_w = w - left - right, plot_h = h - top - bottom;
  out += "<svg id=\"chart-versions\" role=\"img\" aria-label=\"Machines by browser version, day by day\" viewBox=\"0 0 580 290\" width=\"580\" height=\"290\">\n";
  for (std::uint64_t v = 0; v <= top_value; v += step) {
    double y = top + plot_h - plot_h * static_cast<double>(v) / static_cast<double>(top_value);
    out += "<line class=\"grid\" x1=\"" + Num(left) + "\" x2=\"" + Num(w - right) + "\" y1=\"" + Num(y) + "\" y2=\"" + Num(y) + "\"/>";
    out += "<text class=\"axis\" x=\"" + Num(left - 6) + "\" y=\"" + Num(y + 4) + "\" text-anchor=\"end\">" + Grouped(v) + "</text>\n";
  }
  std::size_t days = s.days.size();
  double band = days ? plot_w / static_cast<double>(days) : plot_w;
  double bar = std::max(1.0, band * 0.8);
  std::size_t label_every = std::max<std::size_t>(1, (days + 7) / 8);
  for (std::size_t k = 0; k < days; ++k) {
    double x = left + band * static_cast<double>(k) + (band - bar) / 2;
    double y = top + plot_h;
    // Oldest versions at the bottom, so the newest grows from the top.
    std::uint64_t rest = 0;
    for (std::size_t c = own; c < columns; ++c) rest += s.daily_browsers[k][c];
    auto segment = [&](std::uint64_t n, const char* color, const std::string& label) {
      if (!n) return;
      double bh = plot_h * static_cast<double>(n) / static_cast<double>(top_value);
      y -= bh;
      out += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(bar) + "\" height=\"" + Num(bh) +
             "\" fill=\"" + color + "\"><title>" + DateText(s.days[k] * 86400) + " " + label + ": " + Grouped(n) +
             "</title></rect>";
    };
    segment(rest, kColors[kColorCount - 1], "older");
    for (std::size_t c = own; c-- > 0;) segment(s.daily_browsers[k][c], kColors[c], OrNone(s.daily_versions[c]));
    out += '\n';
    if (k % label_every == 0) {
      out += "<text class=\"axis\" x=\"" + Num(x + bar / 2) + "\" y=\"" + Num(h - 10) + "\" text-anchor=\"middle\">" +
             ShortDate(s.days[k]) + "</text>\n";
    }
  }
  out += "</svg>\n<div class=\"legend\">";
  for (std::size_t c = 0; c < own; ++c) Swatch(out, kColors[c], OrNone(s.daily_versions[c]));
  if (columns > own) Swatch(out, kColors[kColorCount - 1], "older");
  out += "</div>\n";
}

// The share of machines at each rollout's release or newer, day by day,
// with its target as a dashed line.
void RolloutChart(std::string& out, const Summary& s) {
  const double w = 580, h = 290, left = 52, right = 10, top = 12, bottom = 30;
  double plot_w = w - left - right, plot_h = h - top - bottom;
  out += "<svg id=\"chart-rollout\" role=\"img\" aria-label=\"Rollout progress, day by day\" viewBox=\"0 0 580 290\" width=\"580\" height=\"290\">\n";
  for (int v = 0; v <= 100; v += 25) {
    double y = top + plot_h - plot_h * v / 100.0;
    out += "<line class=\"grid\" x1=\"" + Num(left) + "\" x2=\"" + Num(w - right) + "\" y1=\"" + Num(y) + "\" y2=\"" + Num(y) + "\"/>";
    out += "<text class=\"axis\" x=\"" + Num(left - 6) + "\" y=\"" + Num(y + 4) + "\" text-anchor=\"end\">" + std::to_string(v) + "%</text>\n";
  }
  std::size_t days = s.days.size();
  double band = days ? plot_w / static_cast<double>(days) : plot_w;
  std::size_t label_every = std::max<std::size_t>(1, (days + 7) / 8);
  for (std::size_t k = 0; k < days; k += label_every) {
    out += "<text class=\"axis\" x=\"" + Num(left + band * (static_cast<double>(k) + 0.5)) + "\" y=\"" + Num(h - 10) +
           "\" text-anchor=\"middle\">" + ShortDate(s.days[k]) + "</text>\n";
  }
  for (std::size_t r = 0; r < s.rollouts.size() && r < kColorCount; ++r) {
    const Rollout& ro = s.rollouts[r];
    const char* color = kColors[r];
    if (ro.target_percent >= 0) {
      double y = top + plot_h - plot_h * std::min(ro.target_percent, 100.0) / 100.0;
      out += "<line x1=\"" + Num(left) + "\" x2=\"" + Num(w - right) + "\" y1=\"" + Num(y) + "\" y2=\"" + Num(y) +
             "\" stroke=\"" + color + "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"><title>target for " +
             HtmlEscape(ro.version) + ": " + Percent(ro.target_percent) + "</title></line>\n";
    }
    std::string points;
    for (std::size_t k = 0; k < ro.daily_percent.size(); ++k) {
      points += Num(left + band * (static_cast<double>(k) + 0.5)) + "," +
                Num(top + plot_h - plot_h * ro.daily_percent[k] / 100.0) + " ";
    }
    out += "<polyline fill=\"none\" stroke=\"" + std::string(color) + "\" stroke-width=\"2.5\" points=\"" + points +
           "\"><title>" + HtmlEscape(ro.version) + "</title></polyline>\n";
  }
  out += "</svg>\n<div class=\"legend\">";
  for (std::size_t r = 0; r < s.rollouts.size() && r < kColorCount; ++r) {
    const Rollout& ro = s.rollouts[r];
    std::string label = HtmlEscape(ro.version) + (ro.version == s.newest_browser ? " (newest)" : "");
    if (ro.target_percent >= 0) label += ", target " + Percent(ro.target_percent) + " (dashed)";
    Swatch(out, kColors[r], label);
  }
  out += "</div>\n";
}

std::string FailureLabel(const FailureGroup& g) {
  return "exit " + std::to_string(g.code) + " " + HtmlEscape(g.outcome) + " \xC2\xB7 " +
         (g.step.empty() ? std::string("-") : HtmlEscape(g.step));
}

// Machines per failure, the part still failing darker; the twelve largest.
void FailuresChart(std::string& out, const Summary& s) {
  std::size_t n = std::min<std::size_t>(s.failures.size(), 12);
  const double w = 1200, row = 24, top = 8, left = 330, right = 120;
  double h = top * 2 + row * static_cast<double>(std::max<std::size_t>(n, 1));
  out += "<svg id=\"chart-failures\" role=\"img\" aria-label=\"Machines by failure\" viewBox=\"0 0 1200 " + Num(h) +
         "\" width=\"1200\" height=\"" + Num(h) + "\">\n";
  if (n == 0) {
    out += "<text class=\"axis\" x=\"10\" y=\"24\">No failures reported.</text>\n";
  }
  std::uint64_t max = 1;
  for (std::size_t i = 0; i < n; ++i) max = std::max<std::uint64_t>(max, s.failures[i].machines.size());
  double plot_w = w - left - right;
  for (std::size_t i = 0; i < n; ++i) {
    const FailureGroup& g = s.failures[i];
    double y = top + row * static_cast<double>(i);
    double all = plot_w * static_cast<double>(g.machines.size()) / static_cast<double>(max);
    double still = plot_w * static_cast<double>(g.still_failing) / static_cast<double>(max);
    out += "<text class=\"label\" x=\"" + Num(left - 8) + "\" y=\"" + Num(y + 16) + "\" text-anchor=\"end\">" +
           FailureLabel(g) + "</text>";
    out += "<rect x=\"" + Num(left) + "\" y=\"" + Num(y + 4) + "\" width=\"" + Num(std::max(all, 1.0)) +
           "\" height=\"16\" fill=\"#f0a6a0\"><title>" + Grouped(g.machines.size()) + " machines</title></rect>";
    if (still > 0) {
      out += "<rect x=\"" + Num(left) + "\" y=\"" + Num(y + 4) + "\" width=\"" + Num(still) +
             "\" height=\"16\" fill=\"#c8302a\"><title>" + Grouped(g.still_failing) + " still failing</title></rect>";
    }
    out += "<text class=\"label\" x=\"" + Num(left + all + 6) + "\" y=\"" + Num(y + 16) + "\">" +
           Grouped(g.machines.size()) + " (" + Grouped(g.still_failing) + " still)</text>\n";
  }
  out += "</svg>\n<div class=\"legend\">";
  Swatch(out, "#c8302a", "still failing (latest report)");
  Swatch(out, "#f0a6a0", "failed, and reported since");
  out += "</div>\n";
}

void VersionTable(std::string& out, const char* title, const std::vector<VersionCount>& list, std::uint32_t machines) {
  out += "<table><caption>";
  out += title;
  out += "</caption><tr><th>version</th><th>machines</th><th>share</th></tr>\n";
  for (const VersionCount& v : list) {
    out += "<tr><td>" + OrNone(v.version) + "</td><td class=\"n\">" + Grouped(v.machines) + "</td><td class=\"n\">" +
           Percent(Share(v.machines, machines)) + "</td></tr>\n";
  }
  out += "</table>\n";
}

void Tile(std::string& out, const std::string& value, const char* label) {
  out += "<div class=\"tile\"><div class=\"v\">" + value + "</div><div class=\"l\">" + label + "</div></div>";
}

const char kStyle[] = R"(body{margin:0;font:14px/1.4 sans-serif;color:#222;background:#fafafa}
main{width:1200px;margin:0 auto;padding:8px 10px}
h1{font-size:22px;margin:6px 0 0}h2{font-size:16px;margin:14px 0 4px}
p.sub{margin:2px 0 8px;color:#555}
.tiles{display:flex;gap:10px;margin:6px 0}
.tile{flex:1;background:#fff;border:1px solid #ddd;border-radius:4px;padding:6px 10px}
.tile .v{font-size:22px;font-weight:bold}.tile .l{color:#555;font-size:12px}
.row{display:flex;gap:20px}.row>section{flex:1}
svg{background:#fff;border:1px solid #ddd;display:block}
svg text{font:11px sans-serif;fill:#333}svg .label{font-size:12px}
line.grid{stroke:#e4e4e4}
.legend{margin:4px 0;font-size:12px}.key{margin-right:12px;white-space:nowrap}
.sw{display:inline-block;width:10px;height:10px;margin-right:4px}
table{border-collapse:collapse;background:#fff;margin:0 0 10px}
caption{text-align:left;font-weight:bold;padding:2px 0}
td,th{border:1px solid #ddd;padding:2px 8px;text-align:left}td.n{text-align:right}
code{font-size:12px}details{margin:2px 0 8px}
)";

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HtmlReport(const Summary& s, std::size_t list_limit) {
  const Counts& c = s.counts;
  std::string out;
  out.reserve(1 << 16);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         // Nothing but this page's own style: no script, no font, nothing fetched.
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<title>Tovi fleet report</title>\n<style>";
  out += kStyle;
  out += "</style></head><body><main>\n<h1>Tovi fleet report</h1>\n<p class=\"sub\">";
  if (c.lines > c.bad_lines) out += "Logs from " + DateTimeText(c.first_time) + " to " + DateTimeText(c.last_time) + "; ";
  out += "now " + DateTimeText(s.now) + ". " + Grouped(c.lines) + " lines: " + Grouped(c.reports) + " reports, " +
         Grouped(c.other_requests) + " other requests, " + Grouped(c.bad_lines) + " skipped (" +
         Grouped(c.bad_reports) + " report queries not read).</p>\n";

  std::uint64_t still = 0;
  for (const FailureGroup& g : s.failures) still += g.still_failing;
  const Rollout* newest = s.rollouts.empty() ? nullptr : &s.rollouts.front();
  out += "<div class=\"tiles\">";
  Tile(out, Grouped(s.machines), "machines");
  Tile(out, s.newest_browser.empty() ? "-" : HtmlEscape(s.newest_browser), "newest browser release");
  Tile(out, newest ? Percent(Share(newest->machines, newest->of)) : "-", "of machines at it or newer");
  Tile(out, Grouped(still), "machines failing (latest report)");
  Tile(out, Grouped(s.stale.size()), ("not seen for " + std::to_string(s.stale_days) + " days").c_str());
  out += "</div>\n";

  out += "<div class=\"row\"><section><h2>Browser versions over time (machines)</h2>\n";
  VersionsChart(out, s);
  out += "</section><section><h2>Rollout progress (machines at the release or newer)</h2>\n";
  RolloutChart(out, s);
  out += "</section></div>\n";

  out += "<h2>Failures by exit code and step (machines)</h2>\n";
  FailuresChart(out, s);

  out += "<h2>Versions (latest report of each machine)</h2>\n<div class=\"row\"><section>";
  VersionTable(out, "Browser", s.browsers, s.machines);
  out += "</section><section>";
  VersionTable(out, "Runtime", s.runtimes, s.machines);
  out += "</section><section>";
  VersionTable(out, "Installer", s.installers, s.machines);
  out += "</section></div>\n";

  out += "<h2>Rollout</h2>\n<table><tr><th>release</th><th>machines at it or newer</th><th>share</th><th>target</th></tr>\n";
  for (const Rollout& r : s.rollouts) {
    double share = Share(r.machines, r.of);
    out += "<tr><td>" + HtmlEscape(r.version) + (r.version == s.newest_browser ? " (newest)" : "") +
           "</td><td class=\"n\">" + Grouped(r.machines) + " of " + Grouped(r.of) + "</td><td class=\"n\">" +
           Percent(share) + "</td><td>" +
           (r.target_percent < 0 ? std::string("-")
                                 : Percent(r.target_percent) + (share >= r.target_percent ? ", reached" : ", not reached")) +
           "</td></tr>\n";
  }
  out += "</table>\n";

  out += "<h2>Failed machines</h2>\n";
  if (s.failures.empty()) out += "<p>None.</p>\n";
  for (const FailureGroup& g : s.failures) {
    out += "<details><summary>" + FailureLabel(g) + ": " + Grouped(g.machines.size()) + " machines, " +
           Grouped(g.reports) + " reports, " + Grouped(g.still_failing) + " still failing</summary>\n<table>"
           "<tr><th>machine</th><th>failed last</th><th>still failing</th></tr>\n";
    std::size_t shown = list_limit ? std::min(list_limit, g.machines.size()) : g.machines.size();
    for (std::size_t i = 0; i < shown; ++i) {
      const FailureGroup::Machine& m = g.machines[i];
      out += "<tr><td><code>" + HtmlEscape(m.id) + "</code></td><td>" + DateTimeText(m.time) + "</td><td>" +
             (m.still ? "yes" : "no") + "</td></tr>\n";
    }
    if (shown < g.machines.size()) out += "<tr><td colspan=\"3\">and " + Grouped(g.machines.size() - shown) + " more</td></tr>\n";
    out += "</table></details>\n";
  }

  out += "<h2>Not seen for " + std::to_string(s.stale_days) + " days: " + Grouped(s.stale.size()) + " machines</h2>\n";
  if (!s.stale.empty()) {
    out += "<table><tr><th>machine</th><th>last seen</th><th>browser</th><th>runtime</th><th>installer</th>"
           "<th>last outcome</th></tr>\n";
    std::size_t shown = list_limit ? std::min(list_limit, s.stale.size()) : s.stale.size();
    for (std::size_t i = 0; i < shown; ++i) {
      const MachineView& m = s.stale[i];
      out += "<tr><td><code>" + HtmlEscape(m.id) + "</code></td><td>" + DateTimeText(m.last_seen) + "</td><td>" +
             OrNone(m.browser) + "</td><td>" + OrNone(m.runtime) + "</td><td>" + OrNone(m.installer) + "</td><td>" +
             HtmlEscape(m.outcome) + " (exit " + std::to_string(m.code) + ")</td></tr>\n";
    }
    if (shown < s.stale.size()) out += "<tr><td colspan=\"6\">and " + Grouped(s.stale.size() - shown) + " more</td></tr>\n";
    out += "</table>\n";
  }
  out += "<p id=\"end\" class=\"sub\">Made by tovi-fleet from the distribution server's access logs.</p>\n</main></body></html>\n";
  return out;
}

}  // namespace tovi::fleet
