// The installer's command line as switches: what a run is asked to do.
// Portable; one place for every switch, so that new ones go here too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi {

struct Switches {
  // /silent or /S: no window, no question; the run ends with its exit code.
  bool silent = false;
  // /log=PATH; empty: the default place.
  std::wstring logPath;
  // After /tovi= and /bin=: the browser's and the runtime's installed versions.
  std::wstring browserVersion;
  std::wstring runtimeVersion;
  // Started by the browser (or unattended): running browsers are ended
  // without a question and the installation starts by itself.
  bool automatic = false;
  // The parameters that are not /silent, /S, /log= or the administrators'
  // switches (setup/admin_switches.h), in their order.
  std::vector<std::wstring> positional;
  // /uninstall: the run removes the installation (setup/admin_switches.h).
  bool uninstall = false;
  // /status or /status=PATH: the run reports what this machine would do and
  // changes nothing; PATH receives the report too.
  bool status = false;
  std::wstring statusPath;
  // /relaunched: added by the unelevated run that relaunched this one
  // elevated; the browser it starts is started as the desktop's user.
  bool relaunched = false;
  // Not empty: the command line is not understood; the run ends as Usage.
  std::wstring error;
};

// `params` are the parameters after the program's own path. /silent, /S and
// /log= may stand anywhere. Without /silent the rest keeps the window's
// rules: the first parameter, whatever it is, starts the installation by
// itself, "/tovi=" is taken from it and "/bin=" from the second. With
// /silent every other parameter must be /tovi= or /bin=, in any order, so
// that a script's typing error is told, not ignored.
Switches ParseSwitches(const std::vector<std::wstring>& params);

// The switches of a whole command line, the program's path first.
Switches SwitchesOfCommandLine(std::wstring_view commandLine);

// The usage text a Usage error shows or logs.
std::wstring SwitchesUsage();

// This run's switches, read once at start.
extern Switches RunSwitches;

}  // namespace tovi
