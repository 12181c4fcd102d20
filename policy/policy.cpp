#include "policy/policy.h"

#include "base/text.h"
#include "updater/url.h"

namespace tovi::policy {

namespace {

std::vector<Definition> MakeTable() {
  std::vector<Definition> t;
  t.push_back({Id::UpdateMode, L"UpdateMode", Kind::Choice, TextRule::None,
               {{L"automatic", L"Automatic: the browser upgrades itself", u8"自动：浏览器自行升级"},
                {L"manual", L"Manual only: an administrator or user runs tovisetup.exe", u8"仅手动：由管理员或用户运行 tovisetup.exe"},
                {L"off", L"Off: no automatic upgrade", u8"关闭：不自动升级"}},
               0, 0, L"automatic", nullptr, L"Update mode", u8"升级方式",
               L"How upgrades happen. Automatic: the browser starts tovisetup.exe when a release is newer and it "
               L"upgrades by itself. Manual only and Off: runs started by the browser (and by the update service) "
               L"end at once with exit code 1 and change nothing; Off also stops the service's checks. A run started "
               L"by a person, or a script's /silent run, still installs.",
               u8"升级方式。自动：有新版本时浏览器启动 tovisetup.exe 自行升级。仅手动和关闭：由浏览器（及升级服务）"
               u8"启动的运行立即以退出码 1 结束，不做任何更改；关闭时升级服务也不再检查。由人启动的运行或脚本的 /silent "
               u8"运行仍会安装。"});
  t.push_back({Id::Ring, L"Ring", Kind::Choice, TextRule::None,
               {{L"early", L"Early", u8"先行"}, {L"normal", L"Normal", u8"正常"}, {L"late", L"Late", u8"延后"}},
               0, 0, L"normal", nullptr, L"Rollout ring", u8"发布批次",
               L"When this machine gets a release that is rolled out in phases: early machines first, late ones "
               L"last.",
               u8"分阶段发布时本机获得新版本的时机：先行的机器最先，延后的机器最后。"});
  t.push_back({Id::TargetVersionPrefix, L"TargetVersionPrefix", Kind::Text, TextRule::VersionPrefix, {}, 0, 0, L"",
               nullptr, L"Pin to a version", u8"固定版本",
               L"Only releases whose browser version starts with this prefix are installed, e.g. 1.2 or 1.2.3. "
               L"Empty: the newest release.",
               u8"只安装浏览器版本号以此开头的版本，例如 1.2 或 1.2.3。为空：最新版本。"});
  t.push_back({Id::UpdateServer, L"UpdateServer", Kind::Text, TextRule::HttpsBase, {}, 0, 0, L"", nullptr,
               L"Update server", u8"升级服务器",
               L"An https base address (https://host[:port][/path]) that replaces the built-in distribution server, "
               L"e.g. a site's own mirror. Its information files must be signed with the company's keys and name "
               L"packages on the same server; the same certificate and redirect rules apply.",
               u8"替代内置分发服务器的 https 基础地址（https://主机[:端口][/路径]），例如本地镜像。其信息文件必须用公司的密钥"
               u8"签名，并指向同一服务器上的安装包；证书和重定向规则不变。"});
  t.push_back({Id::SourceFolder, L"SourceFolder", Kind::Text, TextRule::AbsoluteFolder, {}, 0, 0, L"", L"/source=",
               L"Source folder", u8"安装源文件夹",
               L"A folder or share (X:\\path or \\\\server\\share\\path) holding a release as the server publishes it: "
               L"the information files and packages are read from there, verified as the server's. /source= on "
               L"the command line wins.",
               u8"保存与服务器发布方式相同的版本的文件夹或共享（X:\\路径 或 \\\\服务器\\共享\\路径）：信息文件和安装包从这里"
               u8"读取，并与服务器上的一样校验。命令行的 /source= 优先。"});
  t.push_back({Id::ProxyMode, L"ProxyMode", Kind::Choice, TextRule::None,
               {{L"system", L"The system's proxy settings", u8"系统的代理设置"},
                {L"direct", L"No proxy", u8"不使用代理"},
                {L"fixed", L"A fixed proxy (ProxyServer, ProxyBypass)", u8"固定代理（代理服务器、不使用代理的地址）"},
                {L"pac", L"A proxy auto-config file (ProxyPacUrl)", u8"代理自动配置文件（PAC 地址）"}},
               0, 0, L"built-in", nullptr, L"Proxy mode", u8"代理方式",
               L"How both the browser's and the runtime's downloads reach the server; replaces the built-in rules "
               L"(the runtime direct, then the system's proxy; the browser the system's proxy). Fixed uses "
               L"ProxyServer and ProxyBypass; PAC uses ProxyPacUrl. A proxy that asks for a login is asked by hand; "
               L"an unattended run ends with exit code 11.",
               u8"浏览器和内核支持环境的下载如何到达服务器，替代内置规则（内核先直连、再用系统代理；浏览器用系统代理）。"
               u8"固定代理使用“代理服务器”和“不使用代理的地址”；PAC 使用“PAC 地址”。代理要求登录时手动询问；无人值守"
               u8"运行以退出码 11 结束。"});
  t.push_back({Id::ProxyServer, L"ProxyServer", Kind::Text, TextRule::ProxyList, {}, 0, 0, L"", nullptr,
               L"Proxy server", u8"代理服务器",
               L"With ProxyMode fixed: host:port, or a list such as http=host:port;https=host:port.",
               u8"代理方式为固定代理时：主机:端口，或 http=主机:端口;https=主机:端口 这样的列表。"});
  t.push_back({Id::ProxyPacUrl, L"ProxyPacUrl", Kind::Text, TextRule::HttpUrl, {}, 0, 0, L"", nullptr,
               L"Proxy auto-config (PAC) address", u8"代理自动配置（PAC）地址",
               L"With ProxyMode pac: the http or https address of the PAC file.",
               u8"代理方式为 PAC 时：PAC 文件的 http 或 https 地址。"});
  t.push_back({Id::ProxyBypass, L"ProxyBypass", Kind::Text, TextRule::BypassList, {}, 0, 0, L"", nullptr,
               L"Addresses without proxy", u8"不使用代理的地址",
               L"With ProxyMode fixed: host names or patterns reached directly, separated by ';' (e.g. "
               L"*.corp.example;<local>).",
               u8"代理方式为固定代理时：直接访问的主机名或模式，以分号分隔（例如 *.corp.example;<local>）。"});
  t.push_back({Id::CheckPeriodHours, L"CheckPeriodHours", Kind::Number, TextRule::None, {}, 1, 720, L"24", nullptr,
               L"Hours between checks", u8"检查间隔（小时）",
               L"How often the update service looks for a release, in hours (1 to 720).",
               u8"升级服务检查新版本的间隔，单位小时（1 到 720）。"});
  t.push_back({Id::UpdateSuppressedHours, L"UpdateSuppressedHours", Kind::Text, TextRule::HourWindow, {}, 0, 0, L"",
               nullptr, L"Hours without upgrades", u8"不升级的时段",
               L"A daily window, in local hours HH-HH (e.g. 08-18, or 22-06 across midnight), in which the update "
               L"service ends no running browser for an upgrade.",
               u8"每天的时段，本地时间 HH-HH（例如 08-18，或跨午夜的 22-06），其间升级服务不会为升级而结束正在运行的浏览器。"});
  t.push_back({Id::LogFolder, L"LogFolder", Kind::Text, TextRule::AbsoluteFolder, {}, 0, 0, L"c:\\tovi\\.tovi\\logs",
               L"/log=", L"Log folder", u8"日志文件夹",
               L"The folder for the installer's log, tovisetup.log (five runs kept). It is made administrators' only "
               L"when used; one that cannot be is not used. /log= on the command line wins.",
               u8"安装程序日志 tovisetup.log 的文件夹（保留五次运行）。使用时设为仅管理员可写；无法设置的文件夹不会被使用。命令行的 /log= 优先。"});
  return t;
}

bool IsDigits(const std::wstring& s) {
  if (s.empty()) return false;
  for (wchar_t c : s)
    if (c < L'0' || c > L'9') return false;
  return true;
}

bool HasControlOrSpace(const std::wstring& s, bool spaceAllowed) {
  for (wchar_t c : s)
    if (c < 0x20 || c == 0x7f || (!spaceAllowed && c == L' ')) return true;
  return false;
}

std::wstring JudgeText(TextRule rule, const std::wstring& v) {
  if (v.size() > 2048) return L"longer than 2048 characters";
  switch (rule) {
    case TextRule::None:
      return {};
    case TextRule::HttpsBase: {
      std::wstring s = v;
      while (s.size() > 8 && s.back() == L'/') s.pop_back();
      if (HasControlOrSpace(s, false)) return L"not an https address";
      std::string why;
      // Host and port as the agent takes them; a path of plain segments.
      // A package's address below it must be one the agent takes.
      auto url = updater::ParseHttpsUrl(WideToUtf8(s + L"/x"), true, &why);
      if (!url) return L"not an https base address: " + Utf8ToWide(why);
      return {};
    }
    case TextRule::HttpUrl: {
      std::wstring lower = AsciiLowerCase(v);
      if (!StartsWith(lower, L"http://") && !StartsWith(lower, L"https://")) return L"not an http or https address";
      std::size_t hostAt = lower.find(L"//") + 2;
      if (hostAt >= lower.size() || lower[hostAt] == L'/' || HasControlOrSpace(v, false))
        return L"not an http or https address";
      return {};
    }
    case TextRule::AbsoluteFolder: {
      if (HasControlOrSpace(v, true)) return L"holds a control character";
      for (wchar_t c : std::wstring(L"*?\"<>|"))
        if (v.find(c) != std::wstring::npos) return L"holds a character a path cannot";
      const bool drive = v.size() >= 3 && ((v[0] >= L'a' && v[0] <= L'z') || (v[0] >= L'A' && v[0] <= L'Z')) &&
                         v[1] == L':' && v[2] == L'\\';
      const bool unc = v.size() > 4 && v[0] == L'\\' && v[1] == L'\\' && v[2] != L'\\' && v[2] != L'?' &&
                       v[2] != L'.' && v.find(L'\\', 2) != std::wstring::npos;
      if (!drive && !unc) return L"not an absolute folder (X:\\... or \\\\server\\share\\...)";
      if (v.find(L':', 2) != std::wstring::npos) return L"holds a ':' past the drive";
      std::wstring withEnd = v + L"\\";
      if (withEnd.find(L"\\..\\") != std::wstring::npos || withEnd.find(L"\\.\\") != std::wstring::npos)
        return L"holds a '.' or '..' segment";
      return {};
    }
    case TextRule::ProxyList: {
      if (v.empty() || HasControlOrSpace(v, false)) return L"not a proxy address";
      for (wchar_t c : v) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                        std::wstring(L".-_:;=/[]").find(c) != std::wstring::npos;
        if (!ok) return L"not a proxy address";
      }
      return {};
    }
    case TextRule::BypassList: {
      if (HasControlOrSpace(v, true)) return L"holds a control character";
      return {};
    }
    case TextRule::VersionPrefix: {
      std::wstring s = v;
      if (!s.empty() && s.back() == L'.') s.pop_back();
      std::vector<std::wstring> parts;
      for (std::size_t from = 0;;) {
        std::size_t dot = s.find(L'.', from);
        parts.push_back(s.substr(from, dot == std::wstring::npos ? dot : dot - from));
        if (dot == std::wstring::npos) break;
        from = dot + 1;
      }
      if (s.empty() || parts.size() > 4) return L"not a version prefix (1, 1.2, 1.2.3 or 1.2.3.4)";
      for (const std::wstring& p : parts)
        if (!IsDigits(p) || p.size() > 9) return L"not a version prefix (1, 1.2, 1.2.3 or 1.2.3.4)";
      return {};
    }
    case TextRule::HourWindow: {
      int a = 0, b = 0;
      if (!ParseHourWindow(v, a, b)) return L"not a window of hours HH-HH (0 to 23, start and end differ)";
      return {};
    }
  }
  return {};
}

}  // namespace

const std::vector<Definition>& Table() {
  static const std::vector<Definition> table = MakeTable();
  return table;
}

const Definition& Find(Id id) { return Table()[static_cast<int>(id)]; }

const wchar_t* SourceName(Source source) {
  switch (source) {
    case Source::BuiltIn: return L"built-in";
    case Source::Policy: return L"policy";
    case Source::CommandLine: return L"command line";
  }
  return L"?";
}

bool ParseHourWindow(const std::wstring& text, int& start, int& end) {
  std::size_t dash = text.find(L'-');
  if (dash == std::wstring::npos) return false;
  std::wstring a = text.substr(0, dash), b = text.substr(dash + 1);
  if (!IsDigits(a) || !IsDigits(b) || a.size() > 2 || b.size() > 2) return false;
  start = std::stoi(a);
  end = std::stoi(b);
  return start <= 23 && end <= 23 && start != end;
}

std::wstring Judge(const Definition& def, const RawValue& value) {
  switch (def.kind) {
    case Kind::Number:
      if (value.type != RawValue::Type::Number) return L"not a REG_DWORD";
      if (value.number < def.min || value.number > def.max)
        return std::to_wstring(value.number) + L" is out of range (" + std::to_wstring(def.min) + L" to " +
               std::to_wstring(def.max) + L")";
      return {};
    case Kind::Choice: {
      if (value.type != RawValue::Type::Text) return L"not a REG_SZ";
      std::wstring names;
      for (const Choice& c : def.choices) {
        if (SameTextAscii(value.text, c.value)) return {};
        names += (names.empty() ? L"" : L", ") + std::wstring(c.value);
      }
      return L"\"" + value.text + L"\" is none of " + names;
    }
    case Kind::Text:
      if (value.type != RawValue::Type::Text) return L"not a REG_SZ";
      if (std::wstring why = JudgeText(def.rule, value.text); !why.empty()) return L"\"" + value.text + L"\": " + why;
      return {};
  }
  return L"unknown kind";
}

Effective Resolve(const RawPolicies& raw, const CommandLineOverrides& overrides) {
  Effective e;
  const std::vector<Definition>& table = Table();
  for (const Definition& def : table) {
    Setting s;
    s.value = def.builtIn;
    if (def.kind == Kind::Number) s.number = static_cast<std::uint32_t>(std::stoul(def.builtIn));
    const std::size_t i = static_cast<std::size_t>(def.id);
    if (i < raw.size() && raw[i]) {
      const RawValue& v = *raw[i];
      std::wstring why = Judge(def, v);
      if (!why.empty()) {
        e.notes.push_back(L"policy " + std::wstring(def.name) + L" ignored: " + why + L"; " +
                          (def.builtIn[0] ? L"the built-in " + std::wstring(def.builtIn) + L" applies"
                                          : std::wstring(L"as if not set")));
      } else if (def.kind == Kind::Number) {
        s.number = v.number;
        s.value = std::to_wstring(v.number);
        s.source = Source::Policy;
      } else if (def.kind == Kind::Choice) {
        for (const Choice& c : def.choices)
          if (SameTextAscii(v.text, c.value)) s.value = c.value;
        s.source = Source::Policy;
      } else if (!v.text.empty()) {
        s.value = v.text;
        if (def.rule == TextRule::HttpsBase)
          while (s.value.size() > 8 && s.value.back() == L'/') s.value.pop_back();
        s.source = Source::Policy;
      }
    }
    e.settings.push_back(s);
  }
  auto set = [&](Id id) -> Setting& { return e.settings[static_cast<int>(id)]; };
  auto dropUnless = [&](Id id, const wchar_t* mode) {
    Setting& s = set(id);
    if (s.source != Source::Policy || set(Id::ProxyMode).value == mode) return;
    e.notes.push_back(L"policy " + std::wstring(Find(id).name) + L" ignored: it applies only with ProxyMode " + mode);
    s = Setting{Find(id).builtIn};
  };
  // A mode that lacks what it needs is not half applied.
  Setting& mode = set(Id::ProxyMode);
  if (mode.source == Source::Policy && mode.value == L"fixed" && set(Id::ProxyServer).source != Source::Policy) {
    e.notes.push_back(L"policy ProxyMode fixed ignored: no valid ProxyServer; the built-in proxy rules apply");
    mode = Setting{Find(Id::ProxyMode).builtIn};
  }
  if (mode.source == Source::Policy && mode.value == L"pac" && set(Id::ProxyPacUrl).source != Source::Policy) {
    e.notes.push_back(L"policy ProxyMode pac ignored: no valid ProxyPacUrl; the built-in proxy rules apply");
    mode = Setting{Find(Id::ProxyMode).builtIn};
  }
  dropUnless(Id::ProxyServer, L"fixed");
  dropUnless(Id::ProxyBypass, L"fixed");
  dropUnless(Id::ProxyPacUrl, L"pac");

  auto override = [&](Id id, const std::wstring& value, const wchar_t* sw) {
    if (value.empty()) return;
    Setting& s = set(id);
    if (s.source == Source::Policy)
      e.notes.push_back(std::wstring(sw) + L" wins over the policy " + Find(id).name + L" (" + s.value + L")");
    s.value = value;
    s.source = Source::CommandLine;
  };
  override(Id::SourceFolder, overrides.source, L"/source=");
  override(Id::LogFolder, overrides.logPath, L"/log=");
  return e;
}

UpdateMode Effective::Mode() const {
  const std::wstring& v = Of(Id::UpdateMode).value;
  if (v == L"off") return UpdateMode::Off;
  if (v == L"manual") return UpdateMode::Manual;
  return UpdateMode::Automatic;
}

ProxyMode Effective::Proxy() const {
  const Setting& s = Of(Id::ProxyMode);
  if (s.source != Source::Policy) return ProxyMode::BuiltIn;
  if (s.value == L"system") return ProxyMode::System;
  if (s.value == L"direct") return ProxyMode::Direct;
  if (s.value == L"fixed") return ProxyMode::Fixed;
  return ProxyMode::Pac;
}

std::wstring Effective::ServerAuthority() const {
  const Setting& s = Of(Id::UpdateServer);
  if (s.source == Source::BuiltIn) return {};
  std::wstring rest = s.value.substr(8);
  std::size_t slash = rest.find(L'/');
  return AsciiLowerCase(slash == std::wstring::npos ? rest : rest.substr(0, slash));
}

std::wstring Effective::ServerPathPrefix() const {
  const Setting& s = Of(Id::UpdateServer);
  if (s.source == Source::BuiltIn) return {};
  std::size_t slash = s.value.find(L'/', 8);
  return slash == std::wstring::npos ? std::wstring() : s.value.substr(slash);
}

bool AutomaticRunAllowed(UpdateMode mode) { return mode == UpdateMode::Automatic; }

}  // namespace tovi::policy
