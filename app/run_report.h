// What each run leaves for administrators besides its log: an entry in the
// Application log and the status in the registry (fleet/win/run_record.h).
#pragma once

#include "base/exit_codes.h"

namespace tovi {

// The installed versions as the run finds them, once the folder is in order;
// the entry gives them beside the versions the run ends with.
void NoteVersionsBeforeRun();

// At the run's end, before its outcome line: the entry and the status.
// Failures are logged, never raised, and change nothing of the run.
void RecordRunEnd(ExitCode code);

// The step word of a run's end, as the entry, the status and the fleet
// report name it.
const wchar_t* RunStepWord(ExitCode code);

}  // namespace tovi
