#include "setup/switches.h"

#include "base/text.h"
#include "setup/cmdline.h"

namespace tovi {

Switches RunSwitches;

namespace {

// The value after `prefix` (ASCII case folded) in `param`; false when it
// does not start so.
bool TakeValue(const std::wstring& param, std::wstring_view prefix, std::wstring& value) {
  if (param.size() < prefix.size() || !SameTextAscii(std::wstring_view(param).substr(0, prefix.size()), prefix))
    return false;
  value = param.substr(prefix.size());
  return true;
}

// `s` without any occurrence of `name` (lower-case ASCII), matched with
// ASCII case folded, wherever it stands: the window's reading of old, in
// any case. False, and `rest` untouched, when there is none.
bool RemoveEvery(const std::wstring& s, std::wstring_view name, std::wstring& rest) {
  const std::wstring folded = AsciiLowerCase(s);
  std::size_t at = folded.find(name);
  if (at == std::wstring::npos) return false;
  rest.clear();
  std::size_t from = 0;
  for (; at != std::wstring::npos; at = folded.find(name, from)) {
    rest.append(s, from, at - from);
    from = at + name.size();
  }
  rest.append(s, from, std::wstring::npos);
  return true;
}

}  // namespace

Switches ParseSwitches(const std::vector<std::wstring>& params) {
  Switches s;
  std::vector<std::wstring> rest;
  bool haveLog = false;
  auto refuse = [&s](std::wstring why) {
    if (s.error.empty()) s.error = std::move(why);
  };
  for (const std::wstring& p : params) {
    std::wstring value;
    if (SameTextAscii(p, L"/silent") || SameTextAscii(p, L"/S")) {
      s.silent = true;
    } else if (SameTextAscii(p, L"/uninstall") || SameTextAscii(p, L"/purge") || TakeValue(p, L"/source=", value)) {
      // The administrators' switches: read by ParseAdminSwitches, never a
      // first parameter that starts an installation by itself.
      if (SameTextAscii(p, L"/uninstall")) s.uninstall = true;
    } else if (SameTextAscii(p, L"/status") || TakeValue(p, L"/status=", value)) {
      if (s.status) refuse(L"/status is given twice");
      if (!SameTextAscii(p, L"/status") && value.empty()) refuse(L"/status= names no file");
      s.status = true;
      s.statusPath = value;
    } else if (SameTextAscii(p, L"/relaunched")) {
      s.relaunched = true;
    } else if (TakeValue(p, L"/log=", value)) {
      if (value.empty()) refuse(L"/log= names no file");
      if (haveLog) refuse(L"/log= is given twice");
      haveLog = true;
      s.logPath = value;
    } else {
      rest.push_back(p);
    }
  }
  s.positional = rest;

  if (!s.silent) {
    // Exactly the window's rules of old, whatever the parameters say.
    if (!rest.empty() && !rest[0].empty()) {
      s.automatic = true;
      RemoveEvery(rest[0], L"/tovi=", s.browserVersion);
      if (rest.size() > 1) RemoveEvery(rest[1], L"/bin=", s.runtimeVersion);
    }
    return s;
  }

  s.automatic = true;
  bool haveBrowser = false, haveRuntime = false;
  for (const std::wstring& p : rest) {
    std::wstring value;
    if (TakeValue(p, L"/tovi=", value)) {
      if (haveBrowser) refuse(L"/tovi= is given twice");
      haveBrowser = true;
      s.browserVersion = value;
    } else if (TakeValue(p, L"/bin=", value)) {
      if (haveRuntime) refuse(L"/bin= is given twice");
      haveRuntime = true;
      s.runtimeVersion = value;
    } else {
      refuse(L"unknown parameter \"" + p + L"\"");
    }
  }
  return s;
}

Switches SwitchesOfCommandLine(std::wstring_view commandLine) {
  std::vector<std::wstring> params = SplitCommandLine(commandLine);
  if (!params.empty()) params.erase(params.begin());
  return ParseSwitches(params);
}

std::wstring SwitchesUsage() {
  return L"tovisetup.exe [/silent | /S] [/log=PATH] [/source=FOLDER] [/tovi=VERSION] [/bin=VERSION]\n"
         L"tovisetup.exe /status[=PATH] [/silent | /S] [/log=PATH]\n"
         L"tovisetup.exe /uninstall [/purge] [/silent | /S] [/log=PATH]";
}

}  // namespace tovi
