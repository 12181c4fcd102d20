// Machine policies under HKLM\SOFTWARE\Policies\Tovi\Update: one table of
// every policy (its registry value, type, default, range, effect and the
// switch that wins over it), and the rules that turn what the registry holds
// and the command line into this run's effective settings. The ADMX and ADML
// templates are generated from the same table (tools/admx). Portable: no
// Windows headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovi::policy {

// Below HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\Tovi\\Update";

enum class Id {
  UpdateMode,
  Ring,
  TargetVersionPrefix,
  UpdateServer,
  SourceFolder,
  ProxyMode,
  ProxyServer,
  ProxyPacUrl,
  ProxyBypass,
  CheckPeriodHours,
  UpdateSuppressedHours,
  LogFolder,
};
inline constexpr int kPolicyCount = 12;

// How a value is stored: REG_SZ text, one of a list of REG_SZ words, or a
// REG_DWORD number.
enum class Kind { Text, Choice, Number };

// What a text must be.
enum class TextRule {
  None,           // not a text
  HttpsBase,      // https://host[:port][/path]: a base address without query
  HttpUrl,        // http:// or https:// address (a PAC file is often plain http)
  AbsoluteFolder, // X:\... or \\server\share\...
  ProxyList,      // host:port, or WinINet's "scheme=host:port;..." list
  BypassList,     // host names and patterns separated by ';'
  VersionPrefix,  // 1, 1.2, 1.2.3 or 1.2.3.4, optionally ending in '.'
  HourWindow,     // "HH-HH", local hours 0..23, start differs from end
};

struct Choice {
  const wchar_t* value;     // as stored in the registry
  const wchar_t* english;   // the ADML's display text
  const char* chinese;      // UTF-8
};

struct Definition {
  Id id;
  const wchar_t* name;  // the registry value, also the ADMX policy's name
  Kind kind;
  TextRule rule;
  std::vector<Choice> choices;       // Kind::Choice
  std::uint32_t min = 0, max = 0;    // Kind::Number
  const wchar_t* builtIn;            // the default, as shown by /status
  const wchar_t* winningSwitch;      // the switch that wins over the policy; null: none
  const wchar_t* englishTitle;
  const char* chineseTitle;  // UTF-8
  const wchar_t* englishHelp;
  const char* chineseHelp;  // UTF-8
};

// Every policy, in the order of Id.
const std::vector<Definition>& Table();
const Definition& Find(Id id);

enum class Source { BuiltIn, Policy, CommandLine };
const wchar_t* SourceName(Source source);

// One value as read from the registry; absent when not there.
struct RawValue {
  enum class Type { Text, Number, Other } type = Type::Other;
  std::wstring text;
  std::uint32_t number = 0;
};

// The registry's values by Id (index); absent ones have no value.
using RawPolicies = std::vector<std::optional<RawValue>>;

// The switches that win over a policy: empty when not given.
struct CommandLineOverrides {
  std::wstring source;   // /source=FOLDER
  std::wstring logPath;  // /log=FILE
};

struct Setting {
  std::wstring value;          // as shown; the choice's registry word, the number in decimal
  std::uint32_t number = 0;    // of a Number
  Source source = Source::BuiltIn;
};

enum class UpdateMode { Automatic, Manual, Off };
enum class ProxyMode { BuiltIn, System, Direct, Fixed, Pac };

struct Effective {
  std::vector<Setting> settings;  // by Id
  // Log lines for the run: each value ignored and why, each override.
  std::vector<std::wstring> notes;

  const Setting& Of(Id id) const { return settings[static_cast<int>(id)]; }
  bool FromPolicy(Id id) const { return Of(id).source == Source::Policy; }
  UpdateMode Mode() const;
  // BuiltIn: no policy sets it; each agent keeps its own rules.
  ProxyMode Proxy() const;
  // UpdateServer split: host[:port] and the path the server's paths go
  // below ("" or "/mirror"); empty host when not set.
  std::wstring ServerAuthority() const;
  std::wstring ServerPathPrefix() const;
};

// The effective settings: each policy's value judged by the table (a wrong
// type or a value out of range is ignored, with a note), the proxy values
// that need ProxyMode only with it, and the command line's switches over
// the policies they win over. `raw` may be shorter than the table.
Effective Resolve(const RawPolicies& raw, const CommandLineOverrides& overrides);

// The same judgement of one value: empty when it is taken, else why not.
std::wstring Judge(const Definition& def, const RawValue& value);

// Whether a run may install by itself under `mode`: browser-started (and
// service) runs may only with Automatic; a person's run always may.
bool AutomaticRunAllowed(UpdateMode mode);

// "HH-HH": start and end hour; false when it is not one.
bool ParseHourWindow(const std::wstring& text, int& start, int& end);

}  // namespace tovi::policy
