// Control side of files, known folders and the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "w32/types.h"

namespace w32::ctl {

struct Files {
  // Puts a drive letter's folder elsewhere (config.json "drives"; shared by the root's processes).
  static void mapDrive(char letter, const std::filesystem::path& native);
  // Answers a known folder with another Windows path (config.json "knownFolders").
  static void mapKnownFolder(const GUID& id, std::u16string_view windowsPath);
  // Makes SHGetKnownFolderPath fail for one folder with the HRESULT given.
  static std::uint64_t failKnownFolder(const GUID& id, HRESULT hr);
  // Sets the creation time FindFirstFile reports (the sidecar fs-meta.json).
  static void setCreationTime(std::u16string_view windowsPath, FILETIME created);
  // A file's or folder's own DACL as SDDL (as the system would print it); empty when it has none
  // of its own and inherits. setSecurity gives an existing one its own DACL.
  static std::string securityOf(std::u16string_view windowsPath);
  static void setSecurity(std::u16string_view windowsPath, std::string_view sddl);
  // Marks a file as held open by another program: opens for data, deletes and renames fail with
  // ERROR_SHARING_VIOLATION (32).
  static void markInUse(std::u16string_view windowsPath, bool inUse = true);
  // Makes an operation fail for paths containing `pathPart` (ignoring case): op is "open"
  // (CreateFileW/A), "read", "write", "close", "rename" (MoveFileExW/A), "delete", "copy", "mkdir",
  // "rmdir", "attributes", "find". Returns the fault id (ctl::Inject::disarm).
  static std::uint64_t failPath(std::string_view op, std::string_view pathPart, DWORD code);
  // A disk that fills: writes (WriteFile) to files whose path contains `pathPart` (ignoring case),
  // a folder's path for everything under it, share `bytes` bytes; a write that does not fit whole
  // writes nothing and fails with ERROR_DISK_FULL (112), one that still fits goes through. Returns
  // the fault id (ctl::Inject::disarm frees the disk, ctl::Inject::clear too).
  static std::uint64_t diskFullAfter(std::string_view pathPart, std::uint64_t bytes);
  // Starts (or stops) recording the paths this process opens (CreateFileW), searches (FindFirstFileW),
  // probes (PathFileExistsW) or decodes (GDI+); each call forgets what was recorded.
  static void journalPaths(bool on = true);
  static std::vector<std::u16string> journaledPaths();
  // Find handles of this process not closed yet.
  static int liveFindHandles();
  // What OutputDebugStringA/W received since the last call (UTF-8), oldest first.
  static std::vector<std::string> debugOutput();
  // Everything process `pid` of this root passed to OutputDebugStringA/W (UTF-8), oldest first, as a
  // debugger of the machine sees it (`debug/<pid>.log`).
  static std::vector<std::string> debugOutputOf(DWORD pid);
};

struct Environment {
  // Sets a machine variable (config.json "environment"), or PATH / PATHEXT ("path" / "pathext").
  static void setMachineVariable(std::string_view name, std::string_view value);
  // The account name of a user SID (config.json "users"): profile folders and USERNAME use it.
  static void nameUser(std::string_view sid, std::string_view name);
  // Forgets what SetEnvironmentVariable changed in this process (between tests).
  static void clearProcessOverrides();
};

}  // namespace w32::ctl
