#include "fleet/report.h"

#include <array>

namespace tovi::fleet {
namespace {

constexpr std::size_t kMaxText = 32;

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Versions: digits, letters and . + - _ (a pre-release or build suffix).
bool IsVersionText(const std::string& s) {
  if (s.size() > kMaxText) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Outcome, step and ring: lowercase words, so that a report can put nothing
// into the administrator's terminal or page but a word.
bool IsWord(const std::string& s) {
  if (s.size() > kMaxText) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ParseNumber(const std::string& s, std::int64_t max, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

}  // namespace

std::string OutcomeWord(int code) {
  static const std::array<const char*, 13> kWords = {
      "installed",       "nothing-to-do", "usage",         "server-unreachable", "info-refused",
      "package-refused", "write-failed",  "program-running", "cancelled",        "not-elevated",
      "release-stale",   "needs-person",  "internal-error"};
  if (code >= 0 && code < static_cast<int>(kWords.size())) return kWords[static_cast<std::size_t>(code)];
  return "exit-" + std::to_string(code);
}

std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string ReportQuery(const Report& r) {
  std::string q = "v=" + std::to_string(kReportFormat);
  auto add = [&q](const char* key, std::string_view value) {
    q += '&';
    q += key;
    q += '=';
    q += PercentEncode(value);
  };
  add("id", r.id);
  add("b", r.browser);
  add("r", r.runtime);
  add("i", r.installer);
  add("o", r.outcome);
  add("c", std::to_string(r.code));
  add("s", r.step);
  add("g", r.ring);
  add("d", std::to_string(r.duration_ms));
  return q;
}

bool ParseReportQuery(std::string_view query, Report& report, std::string* why) {
  report = Report{};
  enum Field { kV, kId, kB, kR, kI, kO, kC, kS, kG, kD, kCount };
  static const std::array<std::string_view, kCount> kKeys = {"v", "id", "b", "r", "i", "o", "c", "s", "g", "d"};
  std::array<bool, kCount> seen{};
  std::array<std::string, kCount> values;
  std::string key;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return Fail(why, "a field without '='");
    if (!PercentDecode(pair.substr(0, eq), key)) return Fail(why, "bad percent-encoding");
    std::size_t f = 0;
    while (f < kCount && kKeys[f] != key) ++f;
    if (f == kCount) continue;
    if (seen[f]) return Fail(why, "field '" + key + "' given twice");
    seen[f] = true;
    if (!PercentDecode(pair.substr(eq + 1), values[f])) return Fail(why, "bad percent-encoding in '" + key + "'");
  }
  for (Field f : {kV, kId, kO, kC}) {
    if (!seen[f]) return Fail(why, "no '" + std::string(kKeys[f]) + "' field");
  }
  std::int64_t n = 0;
  if (!ParseNumber(values[kV], 1000, n) || n != kReportFormat) return Fail(why, "format version is not 1");

  std::string& id = values[kId];
  if (id.size() != 32) return Fail(why, "id is not 32 hex digits");
  for (char& c : id) {
    if (HexValue(c) < 0) return Fail(why, "id is not 32 hex digits");
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  report.id = std::move(id);

  for (Field f : {kB, kR, kI}) {
    if (!IsVersionText(values[f])) return Fail(why, "bad version in '" + std::string(kKeys[f]) + "'");
  }
  report.browser = std::move(values[kB]);
  report.runtime = std::move(values[kR]);
  report.installer = std::move(values[kI]);

  for (Field f : {kO, kS, kG}) {
    if (!IsWord(values[f])) return Fail(why, "bad word in '" + std::string(kKeys[f]) + "'");
  }
  if (values[kO].empty()) return Fail(why, "empty outcome");
  report.outcome = std::move(values[kO]);
  report.step = std::move(values[kS]);
  report.ring = std::move(values[kG]);

  if (!ParseNumber(values[kC], 999999, n)) return Fail(why, "bad exit code");
  report.code = static_cast<int>(n);
  if (seen[kD]) {
    if (!ParseNumber(values[kD], 100LL * 24 * 3600 * 1000, n)) return Fail(why, "bad duration");
    report.duration_ms = n;
  }
  return true;
}

}  // namespace tovi::fleet
