// The module registry behind LoadLibrary and GetProcAddress.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32::sim {

// One of the system's shared objects under its Windows file name ("Paneforge.dll"), with the Windows
// path GetModuleFileName reports (default: the native path in `Z:` form).
void RegisterModuleFile(const std::u16string& windowsName, const std::filesystem::path& nativeSo,
                        const std::u16string& windowsPath = {});
// A modelled system library: its exports by name (default path C:\Windows\System32\<name>).
void RegisterModelledModule(const std::u16string& windowsName, std::map<std::string, void*> exports,
                            const std::u16string& windowsPath = {});
void UnregisterModule(const std::u16string& windowsName);
// Removes one export of a modelled library.
void RemoveModuleExport(const std::u16string& windowsName, const std::string& exportName);
// The load count of a module (0 when not loaded or unknown).
int ModuleLoadCount(const std::u16string& windowsName);
// The names and paths LoadLibraryW/A/ExW were asked for in this process, as given, in order.
std::vector<std::u16string> ModuleLoadRequests();
void ClearModuleLoadRequests();

}  // namespace w32::sim
