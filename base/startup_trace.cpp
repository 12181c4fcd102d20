#include "base/startup_trace.h"

namespace tovi {

StartupRecorder startupRecorder = nullptr;

}  // namespace tovi
