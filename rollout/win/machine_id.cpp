#include "rollout/win/machine_id.h"

#include "policy/win/registry_policy.h"

#include <ntsecapi.h>
#include <sddl.h>

#include "base/run_log.h"
#include "base/text.h"
#include "base/win/scoped.h"

namespace tovi::rollout {
namespace {

std::wstring ReadText(HKEY root, const wchar_t* path, REGSAM view, const wchar_t* name) {
  win::ScopedRegKey key;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | view, &raw) != ERROR_SUCCESS) return {};
  key.Reset(raw);
  wchar_t text[256] = {};
  DWORD bytes = sizeof text - sizeof(wchar_t), type = 0;
  if (RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return text;
}

std::wstring AccountDomainSid() {
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE policy = nullptr;
  if (LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy) != 0) return {};
  std::wstring text;
  void* info = nullptr;
  if (LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &info) == 0 && info) {
    PSID sid = static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(info)->DomainSid;
    wchar_t* s = nullptr;
    if (sid && ConvertSidToStringSidW(sid, &s)) {
      text = s;
      LocalFree(s);
    }
    LsaFreeMemory(info);
  }
  LsaClose(policy);
  return text;
}

// Only the system and administrators, nothing inherited: a standard user
// can neither read the id nor learn which machines go first.
const wchar_t kAdminOnly[] = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

bool MakeKeyAdminOnly(win::ScopedRegKey& key, std::wstring& why) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnly, SDDL_REVISION_1, &sd, nullptr)) {
    why = L"cannot make the key's access";
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HKEY raw = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMachineKey, 0, nullptr, 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC | kMachineView, &sa, &raw, nullptr);
  // A key made earlier (or by someone else) gets the same access.
  if (rc == ERROR_SUCCESS && RegSetKeySecurity(raw, DACL_SECURITY_INFORMATION, sd) != ERROR_SUCCESS) {
    RegCloseKey(raw);
    rc = ERROR_ACCESS_DENIED;
  }
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    why = L"cannot write HKLM\\" + std::wstring(kMachineKey) + L" (error " + std::to_wstring(rc) + L")";
    return false;
  }
  key.Reset(raw);
  return true;
}

bool RandomId(MachineId& id) {
  HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
  using Gen = BOOLEAN(WINAPI*)(PVOID, ULONG);
  auto gen = advapi ? reinterpret_cast<Gen>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")))
                    : nullptr;
  return gen && gen(id.data(), static_cast<ULONG>(id.size()));
}

}  // namespace

std::wstring MachineIdentity() {
  std::wstring guid =
      ReadText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", KEY_WOW64_64KEY, L"MachineGuid");
  return guid + L" " + AccountDomainSid();
}

MachineIdResult RolloutMachineId(bool make) {
  MachineIdResult r;
  const std::wstring identity = MachineIdentity();
  const std::wstring kept = ReadText(HKEY_LOCAL_MACHINE, kMachineKey, kMachineView, L"RolloutId");
  const std::wstring keptFor = ReadText(HKEY_LOCAL_MACHINE, kMachineKey, kMachineView, L"RolloutIdFor");
  auto parsed = ParseMachineId(WideToUtf8(kept));
  if (parsed && keptFor == identity) {
    r.id = parsed;
    return r;
  }
  r.why = !parsed ? L"no rollout id yet" : L"the machine's identity changed (a cloned image?)";
  if (!make) return r;
  MachineId id{};
  win::ScopedRegKey key;
  std::wstring why;
  if (!RandomId(id)) {
    r.why = L"no random bits for a rollout id";
    return r;
  }
  if (!MakeKeyAdminOnly(key, why)) {
    r.why += L"; " + why;
    return r;
  }
  const std::wstring text = Utf8ToWide(FormatMachineId(id));
  auto set = [&](const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  // The identity last: an id without it is made again next time, never
  // kept for a machine it was not made for.
  if (!set(L"RolloutId", text) || !set(L"RolloutIdFor", identity)) {
    r.why += L"; cannot keep the rollout id";
    return r;
  }
  r.id = id;
  r.made = true;
  return r;
}

RolloutPolicy ReadRolloutPolicyValues() {
  // Judged by the machine policies' own table and key trust: a value that
  // table ignores (logged where the run logs its policies) places nothing.
  const policy::MachinePolicies read = policy::ReadMachinePolicies();
  const policy::Effective effective = policy::Resolve(read.raw, {});
  RolloutPolicy p;
  if (effective.FromPolicy(policy::Id::Ring)) {
    if (auto r = ParseRing(WideToUtf8(effective.Of(policy::Id::Ring).value))) p.ring = *r;
  }
  if (effective.FromPolicy(policy::Id::TargetVersionPrefix)) {
    p.targetVersionPrefix = WideToUtf8(effective.Of(policy::Id::TargetVersionPrefix).value);
  }
  return p;
}

const Placement& MachinePlacement() {
  static const Placement placement = [] {
    Placement p;
    MachineIdResult id = RolloutMachineId();
    p.id = id.id;
    if (!id.why.empty()) LogLine(L"rollout id: " + id.why + (id.made ? L": made afresh" : L": none"));
    RolloutPolicy policy = ReadRolloutPolicyValues();
    p.ring = policy.ring;
    p.pin = policy.targetVersionPrefix;
    if (!policy.problems.empty()) LogLine(L"rollout policy: " + policy.problems);
    return p;
  }();
  return placement;
}

Placement ReadMachinePlacement() {
  Placement p;
  p.id = RolloutMachineId(false).id;
  RolloutPolicy policy = ReadRolloutPolicyValues();
  p.ring = policy.ring;
  p.pin = policy.targetVersionPrefix;
  return p;
}

std::int64_t UtcNowSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace tovi::rollout
