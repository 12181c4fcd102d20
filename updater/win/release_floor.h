// The version floor's copy outside the install folder: per package the
// highest version and newest publication time accepted, under
// HKLM\SOFTWARE\Tovi\Update\Floor in the 32-bit view (the shipped installer's),
// which only administrators can write. A record that is lost or damaged
// falls back to it, so the floor never reopens with the record.
#pragma once

#include <string>

#include "updater/release_rules.h"

namespace tovi::updater {

inline constexpr wchar_t kFloorKey[] = L"SOFTWARE\\Tovi\\Update\\Floor";

// Values "<package>.version" and "<package>.published"; a missing or
// damaged value gives nothing for its field.
ReleaseFloor ReadRegistryFloor(const std::wstring& package);
// False with `why` when it cannot be written.
bool WriteRegistryFloor(const std::wstring& package, const ReleaseFloor& floor, std::wstring& why);

}  // namespace tovi::updater
