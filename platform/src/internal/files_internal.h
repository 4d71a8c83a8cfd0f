// Shared between the files area, known folders, environment and their control side.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32::detail {

struct MappedPath {
  std::filesystem::path native;
  std::u16string windows;  // absolute Windows form, `\`-separated, components as given
  char16_t drive = 0;      // upper-case letter, 0 for devices
  bool nul = false;
  bool ok = false;  // false: not a path the machine has (UNC and the like)
};

MappedPath MapPath(std::u16string_view windowsPath);
// The Windows form of a native path (`X:\…` under a drive folder, else `Z:\…`).
std::u16string WindowsFromNative(const std::filesystem::path& native);
// The folder a drive letter lives in.
std::filesystem::path DriveBase(char16_t upperLetter);

void SetInUse(const std::filesystem::path& native, bool inUse);
// A file's or folder's own DACL as SDDL (fs-meta.json "security"); none when it inherits.
void StoreSecurity(const std::filesystem::path& native, const std::string& sddl);
std::optional<std::string> StoredSecurity(const std::filesystem::path& native);
std::vector<std::string> TakeDebugOutput();
// What process `pid` of the root passed to OutputDebugStringA/W, oldest first.
std::vector<std::string> DebugOutputOf(DWORD pid);
// The Windows paths opened, searched or probed while the journal is on (ctl::Files::journalPaths).
void JournalPath(std::u16string_view windowsPath);
void SetPathJournal(bool on);
std::vector<std::u16string> JournaledPaths();
int LiveFindHandles();

// Lenient UTF-8 → UTF-16 for names found on disk.
std::u16string Lenient16(std::string_view s);

}  // namespace w32::detail

namespace w32::detail {

// The token user's profile folder in Windows form (C:\Users\<name>).
std::u16string ProfileFolder();
// The same for any user SID.
std::u16string ProfileFolderOf(const std::string& sid);
// The Windows path of a known folder for the current user (config "knownFolders" overrides);
// false for an id the machine does not know.
bool KnownFolderPath(const GUID& id, std::u16string& out);
std::string GuidText(const GUID& g);

}  // namespace w32::detail
