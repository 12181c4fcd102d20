// Whether a registry key's security descriptor lets only administrators
// change it: the policies are read only from such a key, so that a standard
// user who could write there cannot point the elevated installer elsewhere.
// Portable: the descriptor as plain data, filled by policy/win/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovi::policy {

struct AceData {
  bool allow = true;         // false: an access-denied ACE
  bool inheritOnly = false;  // applies to subkeys only, not to this key
  std::wstring sid;          // S-1-5-32-544, ...
  std::uint32_t mask = 0;
};

struct KeyDescriptor {
  std::wstring owner;  // SID text; empty when unknown
  bool hasDacl = false;  // false: a NULL DACL, everyone has every right
  std::vector<AceData> dacl;
};

// Rights that change a key or its values, or its protection.
inline constexpr std::uint32_t kKeyWriteRights =
    0x0002u /*KEY_SET_VALUE*/ | 0x0004u /*KEY_CREATE_SUB_KEY*/ | 0x0020u /*KEY_CREATE_LINK*/ |
    0x00010000u /*DELETE*/ | 0x00040000u /*WRITE_DAC*/ | 0x00080000u /*WRITE_OWNER*/ |
    0x10000000u /*GENERIC_ALL*/ | 0x40000000u /*GENERIC_WRITE*/ | 0x02000000u /*MAXIMUM_ALLOWED*/;

// The accounts trusted to write: Administrators, SYSTEM, TrustedInstaller.
bool IsAdministrativeSid(const std::wstring& sid);

// Empty when only administrative accounts own the key and may write it;
// otherwise why not (for the log).
std::wstring JudgeKeyDescriptor(const KeyDescriptor& d);

}  // namespace tovi::policy
