#include "machine.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/data_folder.h"
#include "notepad.h"
#include "w32/ctl/window_content.h"
#include "w32/ctl/brightness.h"
#include "w32/ctl/display.h"
#include "w32/ctl/process.h"
#include "w32/ctl/shell.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/knownfolders.h"
#include "w32/process.h"
#include "w32/registry.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/window.h"

namespace sessionsim {

namespace fs = std::filesystem;
using nlohmann::json;

const GestureSetting kUserGestures[4] = {
    {"SystemSettings_Input_Touch_ThreeFingerSlideEnabled", "SwitchApps"},
    {"SystemSettings_Input_Touch_FourFingerSlideEnabled", "SwitchDesktops"},
    {"SystemSettings_Input_Touch_ThreeFingerTapEnabled", "Search"},
    {"SystemSettings_Input_Touch_FourFingerTapEnabled", "NotificationCenter"},
};

namespace {

void Link(const fs::path& target, const std::u16string& windowsPath) {
  const fs::path native = w32::NativePath(windowsPath);
  fs::create_directories(native.parent_path());
  std::error_code ec;
  fs::remove(native, ec);
  fs::create_symlink(target, native);
}

void WriteFile(const std::u16string& windowsPath, const std::string& text) {
  const fs::path native = w32::NativePath(windowsPath);
  fs::create_directories(native.parent_path());
  std::ofstream(native, std::ios::binary) << text;
}

void SetUserDword(const std::u16string& key, const std::u16string& value, w32::DWORD data) {
  w32::HKEY k = nullptr;
  if (w32::RegCreateKeyExW(w32::HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, w32::KEY_SET_VALUE, nullptr, &k,
                           nullptr) != w32::ERROR_SUCCESS)
    throw std::runtime_error("cannot create HKCU " + w32::ToUtf8(key));
  w32::RegSetValueExW(k, value.c_str(), 0, w32::REG_DWORD, reinterpret_cast<const w32::BYTE*>(&data), sizeof data);
  w32::RegCloseKey(k);
}

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), text.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

void SeedMachine(Machine& m) {
  namespace d = w32::ctl::display;
  d::Reset();
  const auto panel = d::SeedLaptop({1920, 1200, 60}, 150, 0x1100);
  m.panelAdapter = panel.adapter;
  m.panelTarget = panel.targetId;
  w32::ctl::Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = kUserBrightness});
  w32::ctl::Shell::seedDesktopDefaults();

  // The user's settings.
  SetUserDword(u"Control Panel\\Cursors", u"CursorBaseSize", kUserCursorSize);
  SetUserDword(u"Control Panel\\Desktop", u"RestorePreviousStateRecalcBehavior", 0);
  w32::ctl::TouchpadSettings::install();
  for (const auto& g : kUserGestures) w32::ctl::TouchpadSettings::set(g.id, g.value);
  WriteFile(kSettingsFile, R"({"autoRunOnGlasses": true, "minimizedWindowsOnQuit": false})");

  // Two windows of the user's editor, hosted by this process for the whole session.
  m.notepadPid = w32::ctl::PseudoProcesses::start(u"C:\\Windows\\System32\\notepad.exe");
  const w32::RECT rects[2] = {{120, 80, 920, 680}, {640, 300, 1500, 960}};
  const char* titles[2] = {"notes.txt - Notepad", "todo.txt - Notepad"};
  const std::vector<std::string> pages[2] = {
      {"Meeting notes, Tuesday", "", "- glasses arrive on the desk at nine", "- the laptop panel stays at 70 %",
       "- two editor windows stay where they are", "", "Open questions:", "  * how far can the windows be spread?",
       "  * which monitor does the desktop app mirror?"},
      {"TODO", "", "[x] install Vigilor", "[x] plug the glasses in", "[ ] read the captured windows back",
       "[ ] check the mirror of the laptop panel", "[ ] unplug the glasses", "", "Shopping: bread, milk, coffee"}};
  for (int i = 0; i < 2; ++i) {
    w32::ctl::SeededWindow w;
    w.className = u"Notepad";
    w.title = w32::sim::Widen(titles[i]);
    w.rect = rects[i];
    const w32::HWND h = w32::ctl::SeededWindows::seed(m.notepadPid, w);
    // The editor paints its window: every process of the machine sees these pixels.
    auto image = NotepadImage(titles[i], pages[i], rects[i].right - rects[i].left, rects[i].bottom - rects[i].top);
    m.notepad.push_back({h, rects[i], w32::SW_SHOWNORMAL, titles[i], image.bgra});
    w32::ctl::WindowContent::set(h, std::move(image));
  }

  // The programs, each under the path Windows would have it at.
  const fs::path bin = m.build / "bin";
  Link(bin / "Vigilor", kServiceExe);
  Link(bin / "w32stub", kHelperExe);
  Link(bin / "client-sim", kClientExe);
  Link(bin / "libPaneforge.so", std::u16string(kClientFolder) + u"\\libPaneforge.so");
  Link(bin / "libquorvane-perception-unity.so", std::u16string(kClientFolder) + u"\\libquorvane-perception-unity.so");
  Link(bin / "ZelmorWarden", kToolExe);
  Link(bin / "VirelithDesktopApp", kDesktopAppExe);
  Link(bin / "w32stub", kPowerShellExe);
  w32::HKEY k = nullptr;
  if (w32::RegCreateKeyExW(w32::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvane\\Virelith", 0, nullptr, 0,
                           w32::KEY_SET_VALUE, nullptr, &k, nullptr) == w32::ERROR_SUCCESS) {
    const std::u16string folder = kClientFolder;
    w32::RegSetValueExW(k, u"Path", 0, w32::REG_SZ, reinterpret_cast<const w32::BYTE*>(folder.c_str()),
                        static_cast<w32::DWORD>((folder.size() + 1) * sizeof(char16_t)));
    w32::RegCloseKey(k);
  }
}

void SeedClientFiles() {
  // A headset resting on a table: gyroscope still, gravity along its z axis, 5 ms apart.
  std::string csv =
      "GyroscopeX,GyroscopeY,GyroscopeZ,AccelerometerX,AccelerometerY,AccelerometerZ,MagnetometerX,MagnetometerY,"
      "MagnetometerZ,OriginalTimestampNano,TimestampMicros,OriginalFrameID,UnityFrameID\r\n";
  for (int i = 0; i < kReplayedImuRows; ++i) {
    const long long ns = 1'000'000LL + 5'000'000LL * i;
    csv += fmt::format("0,0,0,0,0,9.8,0,0,0,{},{},{},{}\r\n", ns, ns / 1000, i + 1, i + 1);
  }
  const fs::path replay = w32::sim::Root() / "client-sim" / "replay";
  fs::create_directories(replay);
  std::ofstream(replay / "IMU.csv", std::ios::binary) << csv;

  // The public key a recording is sealed with.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  if (!key || !bio || PEM_write_bio_PUBKEY(bio, key) != 1) throw std::runtime_error("cannot make a recording key");
  char* pem = nullptr;
  const long size = BIO_get_mem_data(bio, &pem);
  WriteFile(DataFolder() + u"\\recording-public-key.pem", std::string(pem, static_cast<std::size_t>(size)));
  BIO_free(bio);
  EVP_PKEY_free(key);
}

void PlugGlasses(Machine& m) {
  const auto g = w32::ctl::display::SeedGlasses(kGlassesPnpId, true, {1920, 1080, 90}, 0x1200);
  m.glassesAdapter = g.adapter;
  m.glassesTarget = g.targetId;
}

void UnplugGlasses(const Machine& m) { w32::ctl::display::RemoveMonitor(m.glassesAdapter, m.glassesTarget); }

std::optional<std::uint32_t> UserDword(const std::u16string& key, const std::u16string& value) {
  w32::DWORD data = 0, size = sizeof data, type = 0;
  if (w32::RegGetValueW(w32::HKEY_CURRENT_USER, key.c_str(), value.c_str(), w32::RRF_RT_ANY, &type, &data, &size) !=
          w32::ERROR_SUCCESS ||
      type != w32::REG_DWORD)
    return std::nullopt;
  return data;
}

bool FileExists(const std::u16string& windowsPath) {
  return w32::GetFileAttributesW(windowsPath.c_str()) != w32::INVALID_FILE_ATTRIBUTES;
}

std::string ReadFileText(const std::u16string& windowsPath) {
  std::ifstream in(w32::NativePath(windowsPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::u16string DataFolder() { return tools::VirelithDataFolder(); }

bool HklmKeyExists(const std::string& path) {
  w32::HKEY k = nullptr;
  const std::u16string wide = w32::sim::Widen(path);
  const bool ok = w32::RegOpenKeyExW(w32::HKEY_LOCAL_MACHINE, wide.c_str(), 0, w32::KEY_READ, &k) == 0;
  if (ok) w32::RegCloseKey(k);
  return ok;
}

std::vector<std::string> HklmSubkeys(const std::string& path) {
  std::vector<std::string> out;
  w32::HKEY k = nullptr;
  const std::u16string wide = w32::sim::Widen(path);
  if (w32::RegOpenKeyExW(w32::HKEY_LOCAL_MACHINE, wide.c_str(), 0, w32::KEY_READ, &k) != 0) return out;
  for (w32::DWORD i = 0;; ++i) {
    char16_t name[256];
    w32::DWORD n = 256;
    if (w32::RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != w32::ERROR_SUCCESS) break;
    out.push_back(w32::ToUtf8(std::u16string(name, n)));
  }
  w32::RegCloseKey(k);
  return out;
}



std::optional<int> PanelBrightness(const Machine& m) {
  const auto level = w32::ctl::Brightness::levelOf(m.panelAdapter, m.panelTarget);
  if (!level) return std::nullopt;
  return static_cast<int>(*level);
}

json StubRecord(w32::DWORD pid) {
  try {
    return w32::sim::SharedJson("stub/" + std::to_string(pid) + ".json").Read();
  } catch (const std::exception&) {
    return json::object();
  }
}

json ProcessRecord(w32::DWORD pid) { return w32::ctl::Processes::record(pid).value_or(json::object()); }

std::vector<w32::DWORD> ProcessesNamed(const std::string& file) {
  std::vector<w32::DWORD> out;
  const fs::path dir = w32::sim::Root() / "proc";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string stem = e.path().stem().string();
    if (e.path().extension() != ".json" || stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const w32::DWORD pid = static_cast<w32::DWORD>(std::stoul(stem));
    const json r = ProcessRecord(pid);
    if (EndsWithNoCase(r.value("image", ""), "\\" + file)) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<w32::DWORD> ProcessesNamedStartedSince(const std::string& file, std::int64_t since) {
  std::vector<w32::DWORD> out;
  for (const w32::DWORD pid : ProcessesNamed(file))
    if (ProcessRecord(pid).value("startTime", std::int64_t{0}) >= since) out.push_back(pid);
  return out;
}

bool ProcessRunning(w32::DWORD pid) {
  w32::HANDLE h = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION, w32::FALSE, pid);
  if (!h) return false;
  w32::DWORD code = 0;
  const bool running = w32::GetExitCodeProcess(h, &code) && code == w32::STILL_ACTIVE;
  w32::CloseHandle(h);
  return running;
}

}  // namespace sessionsim
