// Matching rules for finding and ending processes by executable name. Portable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// One entry of a process snapshot, in snapshot order.
struct ProcessEntry {
  uint32_t ProcessId = 0;
  std::wstring ExeFile;
};

// FindProcess: the executable name as the snapshot gives it equals `name`
// with ASCII-only case folding.
bool FindProcessMatches(std::wstring_view exeFile, std::wstring_view name);

// KillProcess: the file part (after the last backslash or colon) or the
// whole executable name equals `name`, ASCII-only case folding.
bool KillProcessMatches(std::wstring_view exeFile, std::wstring_view name);

// The id of the first matching entry, or 0.
uint32_t FirstMatchingProcess(const std::vector<ProcessEntry>& snapshot, std::wstring_view name);

// Terminates every matching entry through `terminate` (which opens and ends
// one process: true on success, false on failure, nothing when the id no
// longer stands for the process the snapshot saw and it was left alone). The
// result is that of the last attempt, false when nothing was attempted: a
// later failure overrides an earlier success.
bool TerminateMatchingProcesses(const std::vector<ProcessEntry>& snapshot, std::wstring_view name,
                                const std::function<std::optional<bool>(uint32_t processId)>& terminate);

}  // namespace tovi
