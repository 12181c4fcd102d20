#include "setup/process_rules.h"

#include "base/text.h"

namespace tovi {

bool FindProcessMatches(std::wstring_view exeFile, std::wstring_view name) { return SameTextAscii(exeFile, name); }

bool KillProcessMatches(std::wstring_view exeFile, std::wstring_view name) {
  return SameTextAscii(ExtractFileNamePart(exeFile), name) || SameTextAscii(exeFile, name);
}

uint32_t FirstMatchingProcess(const std::vector<ProcessEntry>& snapshot, std::wstring_view name) {
  for (const auto& e : snapshot)
    if (FindProcessMatches(e.ExeFile, name)) return e.ProcessId;
  return 0;
}

bool TerminateMatchingProcesses(const std::vector<ProcessEntry>& snapshot, std::wstring_view name,
                                const std::function<std::optional<bool>(uint32_t)>& terminate) {
  bool result = false;
  for (const auto& e : snapshot) {
    if (!KillProcessMatches(e.ExeFile, name)) continue;
    if (std::optional<bool> ended = terminate(e.ProcessId)) result = *ended;
  }
  return result;
}

}  // namespace tovi
