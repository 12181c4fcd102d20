// What passes through the update service's pipe. Portable.
//
// A caller may ask one thing only: "upgrade to what the server offers this
// machine", with the browser's hints of the versions it has. The request
// carries no path, switch, log file or source folder, and the parser takes
// nothing it does not know: whatever a standard user writes into the pipe,
// the service can do no more than install a verified release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::service {

// The pipe's name, the same for the service and its callers.
inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\ToviUpdate";
// The service's name for the service manager and `sc`.
inline constexpr wchar_t kServiceName[] = L"ToviUpdate";

// The longest request the service reads; anything longer is refused whole.
inline constexpr std::size_t kMaxRequestBytes = 128;

struct UpgradeRequest {
  // The browser's hints (/tovi=, /bin=); empty when the caller gave none.
  std::wstring browserVersion;
  std::wstring runtimeVersion;
};

// The request's text: "upgrade", then "tovi=V" and "bin=V" for the hints it
// has, separated by one space, ended by one line feed.
std::string RequestText(const UpgradeRequest& request);

// Reads a request. Empty, with `error` in English for the log, for anything
// but the exact form above: a version is 1 to 4 dot-separated parts of 1 to
// 9 digits, each key at most once, no other byte (no NUL, CR, tab, quote,
// slash, backslash, control or non-ASCII byte) anywhere.
std::optional<UpgradeRequest> ParseRequest(std::string_view text, std::string& error);

// A hint as the browser passed it, kept only when it is a version the
// request can carry: the command line's window rules take any text.
std::wstring HintOrEmpty(std::wstring_view hint);

// The service's answer, one line each, UTF-8:
//   "step TEXT"    the installation's step, as the window shows it
//   "percent N"    the extraction's percentage, 0..100
//   "end N"        the installation ended with exit code N; the last line
//   "busy"         another request is being served; the last line
//   "refused WHY"  the request was malformed; the last line
enum class ReplyKind { Step, Percent, End, Busy, Refused };
struct Reply {
  ReplyKind kind = ReplyKind::Refused;
  std::wstring text;  // Step, Refused
  int number = 0;     // Percent, End
};
std::string ReplyLine(const Reply& reply);
// One line without its line feed; empty for a line the caller cannot use.
std::optional<Reply> ParseReply(std::string_view line);

}  // namespace tovi::service
