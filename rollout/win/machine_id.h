// The machine's rollout id and the policy values that place it, from the
// registry. The id is its own, not the fleet report's (docs/fleet.md says
// why): made once, kept where only administrators and the system read it,
// and made again when the machine's identity changes, so that every clone of
// an image gets its own place in a rollout.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "rollout/rollout.h"

namespace tovi::rollout {

// HKLM\SOFTWARE\Tovi\Update\Machine in the 32-bit view, as the rest of the
// program's keys; values RolloutId (32 hex digits) and RolloutIdFor (the
// identity it was made for). A key of its own below Update: Update itself
// is read by standard users (the report id, the status).
inline constexpr wchar_t kMachineKey[] = L"SOFTWARE\\Tovi\\Update\\Machine";
inline constexpr REGSAM kMachineView = KEY_WOW64_32KEY;

// What names this installation of Windows: the MachineGuid Windows makes at
// set-up and the machine's account domain SID, which sysprep changes.
std::wstring MachineIdentity();

struct MachineIdResult {
  std::optional<MachineId> id;
  bool made = false;  // made in this call (first run, or the identity changed)
  std::wstring why;   // when there is none, or why it was made again
};
// Read, or made and kept (administrators' rights needed to make one);
// with make false, only read (a report that changes nothing).
MachineIdResult RolloutMachineId(bool make = true);

// The policy values that place this machine:
// HKLM\SOFTWARE\Policies\Tovi\Update, Ring (REG_SZ early|normal|late) and
// TargetVersionPrefix (REG_SZ, e.g. 1.0).
struct RolloutPolicy {
  Ring ring = Ring::Normal;
  std::string targetVersionPrefix;  // empty: no pin
  std::wstring problems;            // values set but not understood, for the log
};
// The two values as the machine policies' table judges them.
RolloutPolicy ReadRolloutPolicyValues();

// This machine's place, read once per run (the id made when it must be);
// what was made, or could not be read, is logged.
const Placement& MachinePlacement();
// The same place without making an id: none yet counts as the last bucket.
Placement ReadMachinePlacement();

// Seconds since 1970, UTC, from the system clock.
std::int64_t UtcNowSeconds();

}  // namespace tovi::rollout
