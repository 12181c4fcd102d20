#include "app/status.h"

#include <windows.h>

#include <cstdio>

#include "app/admin.h"
#include "app/machine_policy.h"
#include "app/run.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/scoped.h"
#include "install/transaction.h"
#include "policy/policy.h"
#include "rollout/win/machine_id.h"
#include "setup/processes.h"
#include "setup/settings.h"
#include "setup/switches.h"
#include "tovi/version.h"
#include "ui/application.h"
#include "updater/auAutoUpgrader.h"
#include "updater/infofile.h"
#include "updater/proxy_route.h"

namespace tovi {


namespace {

std::wstring Shown(const std::wstring& v) { return v.empty() ? L"(none)" : v; }

std::wstring OutcomeText(const TauAutoUpgrader& agent) {
  switch (agent.LastOutcome()) {
    case TauOutcome::CheckedOnly: return L"newer than installed";
    case TauOutcome::NotNewer: return L"not newer than installed";
    default: return L"no answer: " + agent.LastError();
  }
}

// Writes `text` to `path` through a file beside it, so that no half report
// stands under the name.
bool WriteReport(const std::wstring& path, const std::string& text, std::wstring& why) {
  const std::wstring part = path + L".part";
  BOOL ok = FALSE;
  {
    // A new file only: a name planted beforehand (a link) is not written through.
    DeleteFileW(part.c_str());
    const win::ScopedHandle h(
        CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      why = L"cannot be made (" + std::to_wstring(GetLastError()) + L")";
      return false;
    }
    DWORD written = 0;
    ok = WriteFile(h.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size() && FlushFileBuffers(h.Get());
  }
  if (!ok || !MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = L"cannot be written (" + std::to_wstring(GetLastError()) + L")";
    DeleteFileW(part.c_str());
    return false;
  }
  return true;
}

void Show(const std::wstring& text) {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD n = 0;
    if (out && out != INVALID_HANDLE_VALUE && WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &n, nullptr))
      return;
  }
  MessageBoxW(nullptr, text.c_str(), L"企业浏览器安装升级", MB_OK | MB_ICONINFORMATION);
}

}  // namespace

ExitCode RunStatus() {
  ui::Application& app = ui::App();
  app.Initialize();
  // Nothing in c:\tovi is judged or changed: the log goes to /log=, the
  // policy's folder, or the temporary folder.
  OpenRunLog(RunSwitches);
  LogMachinePolicy();
  const policy::Effective& policy = MachinePolicy();
  std::vector<std::wstring> lines;
  lines.push_back(std::wstring(L"tovisetup ") + TOVI_VERSION_TEXT + L" status");
  lines.push_back(L"settings (effective value, from):");
  for (const policy::Definition& def : policy::Table()) {
    const policy::Setting& s = policy.Of(def.id);
    lines.push_back(std::wstring(L"  ") + def.name + L" = " + Shown(s.value) + L" (" + policy::SourceName(s.source) +
                    L")");
  }
  for (const std::wstring& note : policy.notes) lines.push_back(L"  note: " + note);

  std::wstring browser, runtime;
  for (const InstalledPackage& p : ReadInstallRecord(InstallDir)) {
    if (p.name == L"browser") browser = p.version;
    if (p.name == L"runtime") runtime = p.version;
  }
  lines.push_back(L"installed: browser " + Shown(browser) + L", runtime " + Shown(runtime) + L", installer " +
                  TOVI_VERSION_TEXT);

  // The two checks as an installation would make them, version only.
  struct Check {
    const wchar_t *package, *name, *infoFile;
    std::wstring installed;
    std::unique_ptr<TauAutoUpgrader> agent;
    bool ended = false;
  } checks[] = {{L"browser", L"status_tovi", L"/app/tovi/tovi.inf", browser, nullptr},
                {L"runtime", L"status_bin", L"/app/tovi/tovi_bin.inf", runtime, nullptr}};
  const std::wstring source = SourceFolder();
  std::vector<std::wstring> rolloutLines;
  for (Check& c : checks) {
    c.agent = std::make_unique<TauAutoUpgrader>(nullptr);
    TauAutoUpgrader& a = *c.agent;
    a.SetName(c.name);
    a.InfoFileURL = c.infoFile;
    a.VersionNumber = c.installed.empty() ? L"0.0.0" : c.installed;
    a.CheckVersionOnly = true;
    a.ShowMessages = 0;
    a.SourceFolder = source;
    if (std::wstring(c.package) == L"runtime") {
      a.Proxy.AccessType = atDirect;
      a.Proxy.SystemProxyWhenNoDirect = true;
    }
    ApplyMachinePolicy(a);
    // The rollout's answer for this machine, reported and never acted on.
    a.HoldBack = [&rolloutLines, &c](const updater::InfoFile& release) -> std::wstring {
      rollout::Placement place = rollout::ReadMachinePlacement();
      if (std::wstring(c.package) == L"runtime") place.pin.clear();  // the pin names browser versions
      rollout::Decision d = rollout::DecideRelease(release.rollout, release.versionText, place, !c.installed.empty(),
                                                   rollout::UtcNowSeconds());
      rolloutLines.push_back(L"rollout " + std::wstring(c.package) + L" " + Utf8ToWide(release.versionText) + L": " +
                             (d.take ? L"offered to this machine" : L"not for this machine") + L" (" +
                             Utf8ToWide(d.why) + L")");
      return {};
    };
    a.OnFinished = [&c](TauAutoUpgrader*, TauOutcome, const std::wstring&) { c.ended = true; };
  }
  lines.push_back(L"server: " + (checks[0].agent->SourceFolder.empty()
                                     ? L"https://" + checks[0].agent->ServerHost
                                     : L"the folder " + checks[0].agent->SourceFolder +
                                           (checks[0].agent->SourceFolderThenServer
                                                ? L", then https://" + checks[0].agent->ServerHost
                                                : L"")) +
                  L"; proxy: " + updater::DescribeRoute(checks[0].agent->Proxy.Route));
  for (Check& c : checks) {
    c.agent->CheckUpdate();
    while (!c.ended) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      ProcessPendingMessages();
    }
  }
  std::wstring keys;
  for (const updater::TrustedKey& k : checks[0].agent->TrustedKeys())
    keys += (keys.empty() ? L"" : L", ") + Utf8ToWide(updater::EncodeHex(k.id.data(), k.id.size()));
  lines.push_back(L"trusted keys: " + Shown(keys));

  std::vector<StatusOffer> offers;
  ExitCode code = ExitCode::Installed;
  for (Check& c : checks) {
    TauAutoUpgrader& a = *c.agent;
    StatusOffer offer{c.package, c.installed, a.RemoteVersionNumber(), a.LastOutcome() == TauOutcome::CheckedOnly};
    std::wstring line = L"offered " + std::wstring(c.package) + L": ";
    if (a.LastOutcome() == TauOutcome::CheckedOnly || a.LastOutcome() == TauOutcome::NotNewer) {
      line += a.RemoteVersionNumber() + L", published " + a.RemotePublished() + L", expires " + a.RemoteExpires() +
              L"; " + OutcomeText(a);
    } else {
      line += OutcomeText(a);
      if (code == ExitCode::Installed) {
        code = a.LastFailure() == TauFailure::Unreachable  ? ExitCode::ServerUnreachable
               : a.LastFailure() == TauFailure::ReleaseStale ? ExitCode::ReleaseStale
               : a.LastFailure() == TauFailure::LoginNeeded  ? ExitCode::NeedsPerson
                                                             : ExitCode::InfoRefused;
      }
    }
    lines.push_back(line);
    offers.push_back(offer);
  }
  const std::wstring& pin = policy.Of(policy::Id::TargetVersionPrefix).value;
  if (!pin.empty() && !offers[0].offered.empty())
    lines.push_back(L"pin " + pin + L": the offered browser " + offers[0].offered +
                    (StartsWith(offers[0].offered, pin) ? L" matches it" : L" does not match it"));
  {
    const rollout::Placement place = rollout::ReadMachinePlacement();
    std::wstring line = L"ring " + Utf8ToWide(rollout::RingName(place.ring)) + L"; rollout id: ";
    line += place.id ? L"kept" : L"none yet (made at the first upgrade check; until then the last bucket)";
    lines.push_back(line);
    for (const std::wstring& l : rolloutLines) lines.push_back(l);
  }
  const bool automaticStopped = !policy::AutomaticRunAllowed(policy.Mode());
  std::wstring next = L"next move: ";
  if (code != ExitCode::Installed) {
    next += L"none until the server answers";
  } else if (!offers[0].newer && !offers[1].newer) {
    next += L"none, the installed release is current";
  } else if (automaticStopped) {
    next += L"none by itself (UpdateMode " + policy.Of(policy::Id::UpdateMode).value + L"); by hand it installs";
  } else {
    next += L"the browser's next start upgrades";
  }
  lines.push_back(next);

  std::wstring text;
  for (const std::wstring& l : lines) {
    LogLine(L"status: " + l);
    text += l + L"\r\n";
  }
  if (!RunSwitches.statusPath.empty()) {
    std::wstring why;
    if (!WriteReport(RunSwitches.statusPath, WideToUtf8(text), why)) {
      LogLine(L"status: " + RunSwitches.statusPath + L" " + why);
      if (code == ExitCode::Installed) code = ExitCode::WriteFailed;
    }
  }
  if (!RunSwitches.silent) Show(text);
  for (Check& c : checks) c.agent.reset();
  return code;
}

}  // namespace tovi
