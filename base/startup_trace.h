// Marks along the start-up path, for the start-up benchmark's traced build.
// Nothing is recorded unless that build sets a recorder: otherwise a mark
// costs one test of a null pointer.
#pragma once

namespace tovi {

using StartupRecorder = void (*)(const char* step);
extern StartupRecorder startupRecorder;

inline void StartupMark(const char* step) {
  if (startupRecorder) startupRecorder(step);
}

}  // namespace tovi
