#include "policy/key_trust.h"

namespace tovi::policy {

bool IsAdministrativeSid(const std::wstring& sid) {
  return sid == L"S-1-5-32-544"  // BUILTIN\Administrators
         || sid == L"S-1-5-18"   // LocalSystem
         || sid == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";  // TrustedInstaller
}

std::wstring JudgeKeyDescriptor(const KeyDescriptor& d) {
  // The owner may always rewrite the DACL, whatever it says.
  if (!IsAdministrativeSid(d.owner)) return L"owned by " + (d.owner.empty() ? L"an unknown account" : d.owner);
  if (!d.hasDacl) return L"it has no access list: everyone may write it";
  // A deny ACE before an allow does not matter here: a write right granted
  // to anyone else is refused outright, whatever denies it to some.
  for (const AceData& ace : d.dacl) {
    if (!ace.allow || ace.inheritOnly) continue;
    if ((ace.mask & kKeyWriteRights) != 0 && !IsAdministrativeSid(ace.sid))
      return ace.sid + L" may write it";
  }
  return {};
}

}  // namespace tovi::policy
