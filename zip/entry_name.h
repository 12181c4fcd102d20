// Which entry names of an archive may be written below a destination folder.
// An entry name is outside input that decides a path, so everything that
// could reach outside the folder, or that Windows would read as something
// other than a plain file name, is refused. Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::zip {

struct EntryPath {
  // Empty when the name is safe; otherwise why it is refused.
  std::string refusal;
  // The folders and the file name, without separators. Both '/' and '\' separate.
  std::vector<std::string> segments;
  // The name ends in a separator: a folder entry.
  bool isFolder = false;

  bool Safe() const { return refusal.empty(); }
};

// Checks a UTF-8 entry name and splits it into segments. Refused: absolute
// names, drive letters, UNC and device prefixes, ".." segments, ':' anywhere
// (drives, alternate data streams), Windows' reserved device names with any
// extension, characters Windows does not allow in names, and segments ending
// in '.' or ' ' (Windows strips those, so two entries could meet or "..."
// could climb). "." and empty segments are dropped.
EntryPath ParseEntryName(std::string_view name);

// Ends the names of the files that extraction writes before they are complete.
// Entries may not end in it: one could replace another entry's file half-way.
inline constexpr std::string_view kTempSuffix = ".tovi-part";

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (ASCII case folded), also followed by an
// extension or trailing blanks: "nul.txt" still opens the device.
bool IsReservedDeviceName(std::string_view segment);

// Made-by host system and external attributes of an entry: true when they
// mark a Unix symbolic link or any other non-regular file (device, pipe,
// socket). Folders and regular files pass.
bool IsSpecialFileEntry(std::uint8_t madeByHost, std::uint32_t externalAttributes);

// The name the reader below this component gives an entry, from its raw name
// and the extra fields of its central directory record: the Info-ZIP Unicode
// path field's (0x7075, version 1) when its CRC-32 matches the raw name, else
// the raw name. Where the two differ, Scan refuses the archive (the directory
// no longer holds what was read); a tool that indexes entries by their raw
// names refuses it too.
std::string NameAsExtracted(std::string_view rawName, const std::uint8_t* extra, std::size_t extraSize);

}  // namespace tovi::zip
