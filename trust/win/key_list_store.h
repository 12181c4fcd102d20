// Where a machine keeps what it accepted of the key lists
// (trust::KeyListState as text): HKLM\SOFTWARE\Tovi\Update, value KeyList,
// in the 64-bit view. Under HKLM\SOFTWARE only administrators write it, so a
// standard user can neither roll it back to let an older list in nor forge a
// learned root.
#pragma once

#include <string>

namespace tovi::trust {

inline constexpr wchar_t kUpdateKeyPath[] = L"SOFTWARE\\Tovi\\Update";
inline constexpr wchar_t kKeyListValue[] = L"KeyList";

// Empty when none is kept (or it cannot be read).
std::wstring ReadKeyListState();
// False with `why` when it could not be written.
bool WriteKeyListState(const std::wstring& state, std::wstring& why);

}  // namespace tovi::trust
