// Bounded reads and writes on a pipe opened for overlapped I/O: neither end
// of the update service's pipe can stall the other for longer than a bound.
#pragma once

#include <windows.h>

#include <string>

namespace tovi::service {

// Writes all of `bytes`; false when the other end is gone or does not take
// them within `ms`.
bool WriteWithin(HANDLE pipe, const std::string& bytes, DWORD ms);

// Reads into `line` up to and including a line feed, at most `max` bytes.
// False when the bound passes, the other end goes, or `max` is reached
// without a line feed (then `line` holds what came).
bool ReadLineWithin(HANDLE pipe, std::string& line, std::size_t max, DWORD ms);

}  // namespace tovi::service
