// Work the watchdog does outside its own process: finding the client, starting programs in the
// console user's session, the client's settings and install folder, and registry clean-up.
// Texts are UTF-8 and go to the wide calls, so any install path works.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/process.h"

namespace vigilor {

inline constexpr char kSettingsPath[] = "C:\\ProgramData\\Quorvane\\Virelith\\settings.json";

// The first client process of the console user in the console session at medium integrity or
// above, or an all-zero entry.
w32::PROCESSENTRY32W FindVirelithProcess();
// The full image path; empty on failure.
std::u16string GetProcessExePath(std::uint32_t pid);
// Starts "Virelith.exe" from the install folder in the console user's session without waiting.
bool LaunchVirelith(const std::vector<std::string>& args);
// Runs ZelmorWarden beside the client (or the installed client) and waits at most 30 s.
bool RunZelmorWarden(const std::u16string& executablePath, const std::vector<std::string>& args);
// HKLM "SOFTWARE\Quorvane\Virelith" "Path"; empty on any failure.
std::string ReadVirelithInstallPath();
// Starts `program` in the console user's session; waitMs 0 means no wait. True when it started,
// also when it had to be terminated after waitMs.
bool RunAsConsoleUser(const std::string& program, const std::vector<std::string>& args, w32::DWORD waitMs);
// One boolean of the client's settings file; true whenever it cannot be read.
bool ReadSettingsKey(const std::string& key);
// Deletes the subkeys of HKLM `keyPath` whose full path holds `fragment`; their number, or -1 when
// the key cannot be opened.
int DeleteRegistrySubkeysContaining(const std::string& keyPath, const std::string& fragment);

}  // namespace vigilor
