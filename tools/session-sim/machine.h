// The stand-in machine of one session: what the user had before the glasses came, the programs
// installed under their Windows paths, and the read-backs another program would make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/types.h"
#include "w32/window.h"

namespace sessionsim {

inline constexpr char16_t kServiceExe[] = u"C:\\Program Files\\Quorvane\\Vigilor\\Vigilor.exe";
inline constexpr char16_t kHelperExe[] = u"C:\\Program Files\\Quorvane\\Vigilor\\Wendrax.exe";
inline constexpr char16_t kClientFolder[] = u"C:\\Program Files\\Quorvane\\Virelith";
inline constexpr char16_t kClientExe[] = u"C:\\Program Files\\Quorvane\\Virelith\\Virelith.exe";
inline constexpr char16_t kToolExe[] =
    u"C:\\Program Files\\Quorvane\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe";
inline constexpr char16_t kDesktopAppExe[] =
    u"C:\\Program Files\\Quorvane\\VirelithDesktopApp\\VirelithDesktopApp.exe";
inline constexpr char16_t kPowerShellExe[] = u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr char16_t kSettingsFile[] = u"C:\\ProgramData\\Quorvane\\Virelith\\settings.json";
inline constexpr char kVigilorLog[] = "C:\\ProgramData\\Quorvane\\Vigilor\\vigilor.log";
inline constexpr char kGlassesPnpId[] = "MRG4100";
inline constexpr std::uint32_t kUserCursorSize = 128;
inline constexpr int kUserBrightness = 70;

// The four touchpad gesture settings the session turns off, with the user's own values.
struct GestureSetting {
  const char* id;
  const char* value;
};
extern const GestureSetting kUserGestures[4];

// The pre-session desktop: the user's windows of "notepad.exe".
struct UserWindow {
  w32::HWND hwnd = nullptr;
  w32::RECT rect{};
  w32::UINT showCmd = 0;
  std::string title;
  std::vector<std::uint8_t> content;  // what the editor painted: the whole window, B, G, R, A
};

struct Machine {
  std::filesystem::path build;  // the build folder holding bin/
  w32::DWORD notepadPid = 0;
  std::vector<UserWindow> notepad;
  w32::LUID panelAdapter{};
  std::uint32_t panelTarget = 0;
  w32::LUID glassesAdapter{};
  std::uint32_t glassesTarget = 0;
};

// Seeds the user's machine and installs the programs (links to this build under their paths).
void SeedMachine(Machine& m);
// The recorded IMU stream the client replays and the key its recording is sealed with.
inline constexpr int kReplayedImuRows = 40;
void SeedClientFiles();
void PlugGlasses(Machine& m);
void UnplugGlasses(const Machine& m);

// Read-backs.
std::optional<std::uint32_t> UserDword(const std::u16string& key, const std::u16string& value);
bool FileExists(const std::u16string& windowsPath);
std::string ReadFileText(const std::u16string& windowsPath);
std::u16string DataFolder();  // the console user's data folder of the engine
bool HklmKeyExists(const std::string& path);
std::vector<std::string> HklmSubkeys(const std::string& path);
std::optional<int> PanelBrightness(const Machine& m);
nlohmann::json StubRecord(w32::DWORD pid);
nlohmann::json ProcessRecord(w32::DWORD pid);
// Processes of the root whose image file name is `file` (case-insensitive), oldest first.
std::vector<w32::DWORD> ProcessesNamed(const std::string& file);
// Those started at `since` (platform time, 100-ns ticks) or later. An ended process's record is
// hidden while another program of the machine holds its pid and shows again once that one is
// gone, so the pids seen before a moment do not tell the processes started after it.
std::vector<w32::DWORD> ProcessesNamedStartedSince(const std::string& file, std::int64_t since);
bool ProcessRunning(w32::DWORD pid);

}  // namespace sessionsim
