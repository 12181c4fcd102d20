// The command line of the installer relaunched elevated. Portable.
#pragma once

#include <string>
#include <vector>

namespace tovi::service {

// `params` (as SplitCommandLine gave them) joined again so that splitting
// the result gives the same list: one that is empty or holds white space is
// quoted whole (the installer's splitting has no escapes and drops quotes,
// so no parameter holds one).
std::wstring JoinParams(const std::vector<std::wstring>& params);

// The switch the elevated copy is told it was relaunched by.
inline constexpr wchar_t kRelaunchedSwitch[] = L"/relaunched";

// What the elevated copy gets of the unelevated run's `params`: the
// browser's version hints (/tovi=, /bin=), /silent (/S), /uninstall and
// /purge, then kRelaunchedSwitch. Anything else (a path the user chose for
// the log or the report, a source folder, an unknown parameter) would have
// the administrator's copy read or write where the user said: it goes to
// `dropped`.
std::vector<std::wstring> RelaunchParams(const std::vector<std::wstring>& params, std::vector<std::wstring>& dropped);

}  // namespace tovi::service
