// One desktop's report of a run: the query of its GET of the report address,
// as the installer writes it and as the fleet report reads it back from the
// server's access log. docs/fleet.md documents the fields for administrators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::fleet {

// The query's format version (`v`); queries of other versions are not read.
inline constexpr int kReportFormat = 1;

struct Report {
  std::string id;         // the machine's random id: 32 lowercase hex digits
  std::string browser;    // versions; empty when that component is absent
  std::string runtime;
  std::string installer;
  std::string outcome;    // the outcome's word (OutcomeWord)
  int code = 0;           // the exit code
  std::string step;       // the step the run ended in; may be empty
  std::string ring;       // may be empty
  std::int64_t duration_ms = 0;
};

// The word of each exit code in base/exit_codes.h; "exit-N" beyond the table.
std::string OutcomeWord(int code);

// Whether the run did what it was asked (installed, or nothing to do).
inline bool Succeeded(int code) { return code == 0 || code == 1; }

// The query (without '?') for a report; every value percent-encoded.
std::string ReportQuery(const Report& report);

// Reads a query back. Fields it does not know are ignored, so that later
// formats can add some; a missing or malformed required field, a repeated
// field or another format version makes it false, with the reason in *why.
bool ParseReportQuery(std::string_view query, Report& report, std::string* why = nullptr);

// Percent-encoding of everything but RFC 3986's unreserved characters.
std::string PercentEncode(std::string_view text);
// False for a '%' not followed by two hex digits.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace tovi::fleet
