#include "policy/win/registry_policy.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/win/scoped.h"

namespace tovi::policy {

namespace {

std::wstring SidText(PSID sid) {
  if (!sid || !IsValidSid(sid)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring s(text);
  LocalFree(text);
  return s;
}

std::optional<RawValue> ReadValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  RawValue v;
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD n = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&n), &size) != ERROR_SUCCESS)
      return std::nullopt;
    v.type = RawValue::Type::Number;
    v.number = n;
    return v;
  }
  if (type != REG_SZ || size > 64 * 1024) return v;  // Other: told as a wrong type
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&text[0]), &got) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  text.resize(got / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  v.type = RawValue::Type::Text;
  v.text = text;
  return v;
}

bool SameRaw(const RawValue& a, const RawValue& b) {
  return a.type == b.type && a.text == b.text && a.number == b.number;
}

}  // namespace

bool DescriptorOfKey(void* key, KeyDescriptor& out) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(static_cast<HKEY>(key), SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  out = KeyDescriptor{};
  out.owner = SidText(owner);
  out.hasDacl = dacl != nullptr;
  if (!dacl) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AceData ace;
    ace.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both ACE types share one layout.
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      ace.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      ace.mask = allowed->Mask;
      ace.sid = SidText(const_cast<DWORD*>(&allowed->SidStart));
    } else {
      // Object and callback ACEs have no place on a registry key: one that
      // grants is taken as granting everything to someone unknown.
      ace.allow = true;
      ace.mask = 0xffffffffu;
      ace.sid = L"an ACE of type " + std::to_wstring(header->AceType);
    }
    out.dacl.push_back(ace);
  }
  return true;
}

MachinePolicies ReadMachinePolicies() {
  MachinePolicies result;
  const std::vector<Definition>& table = Table();
  result.raw.resize(table.size());
  std::vector<std::optional<RawValue>> first(table.size());
  bool firstRead = false;
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    const wchar_t* viewName = view == KEY_WOW64_64KEY ? L"64-bit" : L"32-bit";
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_READ | view, &opened) != ERROR_SUCCESS) continue;
    // Judged and read through the one handle: what is read is what was judged.
    const win::ScopedRegKey key(opened);
    KeyDescriptor d;
    std::wstring why = DescriptorOfKey(key.Get(), d) ? JudgeKeyDescriptor(d) : L"its access list cannot be read";
    if (!why.empty()) {
      result.notes.push_back(L"policies: HKLM\\" + std::wstring(kPolicyKey) + L" (" + viewName +
                             L" view) is not read: " + why);
      continue;
    }
    for (const Definition& def : table) {
      const std::size_t i = static_cast<std::size_t>(def.id);
      std::optional<RawValue> v = ReadValue(key.Get(), def.name);
      if (!v) continue;
      if (!firstRead) {
        first[i] = v;
      } else if (first[i] && !SameRaw(*first[i], *v)) {
        result.notes.push_back(L"policy " + std::wstring(def.name) +
                               L" differs in the 32-bit view; the 64-bit view's value applies");
      }
      if (!result.raw[i]) result.raw[i] = v;
    }
    firstRead = true;
  }
  return result;
}

}  // namespace tovi::policy
