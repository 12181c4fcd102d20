// The machine's policies as the registry holds them, from both registry
// views, and only from a key that administrators alone can change.
#pragma once

#include <string>
#include <vector>

#include "policy/key_trust.h"
#include "policy/policy.h"

namespace tovi::policy {

struct MachinePolicies {
  RawPolicies raw;
  // What the reading found worth a log line: an untrusted key, a value that
  // differs between the views.
  std::vector<std::wstring> notes;
};

// HKLM\SOFTWARE\Policies\Tovi\Update, the 64-bit view first and then the
// 32-bit one for values the first lacks (the same key on Windows, which
// shares this branch; Wine may keep two). A key that fails
// JudgeKeyDescriptor is not read.
MachinePolicies ReadMachinePolicies();

// An open key's owner and access list, as JudgeKeyDescriptor takes them.
// False when the system tells nothing.
bool DescriptorOfKey(void* key, KeyDescriptor& out);

}  // namespace tovi::policy
