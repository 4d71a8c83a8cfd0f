// client-sim: does with libPaneforge.so what the 3D client does. It loads the
// plug-in with dlopen, supplies the Unity interfaces and a Direct3D 11 device,
// calls the exports in the client's order with a PaneforgeParams block, and
// prints the progress codes, messages and message boxes it receives.
//
// It starts the virtual display driver's host (w32sim-driverhost) first, so the
// engine brings its virtual monitor up against the real driver, and prints that
// monitor while the engine runs and after it finalised.
//
// The scenario's windows marked for capture live in this process with their content: it captures
// each into a texture of its own device, takes the virtual monitor's shared texture, has the driver
// host present the scenario's frames on the virtual monitor, issues render events and writes every
// texture as a PNG ("window-<id>.png", "virtual-monitor.png", with "index.json") into the output
// folder it prints.
//
//   client-sim [--scenario FILE] [--plugin PATH] [--root DIR] [--print-scenario]
//              [--driver-host PATH | --no-driver] [--out DIR]
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "common/data_folder.h"
#include "paneforge/paneforge.h"
#include "scenario.h"
#include "session.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/driverhost_process.h"
#include "w32/ctl/display.h"
#include "w32/ctl/driverhost.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/shell.h"
#include "w32/ctl/unity.h"
#include "w32/ctl/window.h"
#include "w32/sim/proc.h"
#include "w32/clock.h"
#include "w32/knownfolders.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/d3d11.h"
#include "w32/display.h"
#include "w32/registry.h"
#include "w32/errors.h"
#include "w32/window.h"
#include "w32/strings.h"
#include "w32/thread.h"

namespace fs = std::filesystem;
using w32::ctl::Unity;

namespace {

struct Options {
  std::string scenarioFile;
  std::string pluginPath;
  std::string root;
  bool printScenario = false;
  std::string driverHostPath;
  bool noDriver = false;
  // Started by the watchdog ("-autorun"): the client of a whole session on the machine's own root.
  bool session = false;
  std::string outDir;
};

void Usage() {
  std::printf(
      "usage: client-sim [--scenario FILE] [--plugin PATH] [--root DIR] [--print-scenario] "
      "[--driver-host PATH | --no-driver] [--out DIR]\n");
}

std::string ThreadName() {
  w32::LPWSTR name = nullptr;
  std::string out;
  if (w32::SUCCEEDED(w32::GetThreadDescription(w32::GetCurrentThread(), &name)) && name) {
    out = w32::ToUtf8(name);
    w32::LocalFree(name);
  }
  return out.empty() ? fmt::format("tid {}", w32::GetCurrentThreadId()) : out;
}

// What the client received.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> codes;
  int messages = 0;
} g_received;

void OnAsyncEvent(int32_t code) {
  std::string thread = ThreadName();
  std::lock_guard lk(g_received.mutex);
  g_received.codes.push_back(code);
  std::printf("[asyncEvents] %d on \"%s\"\n", code, thread.c_str());
  std::fflush(stdout);
  g_received.changed.notify_all();
}

// The windows and desktops the client was told about, by id.
struct Listed {
  std::string what;  // "window" or "desktop"
  std::uint64_t handle = 0;
  std::string title;
  std::string className;
};
std::map<int, Listed> g_listed;
bool g_initEnumerationDone = false;

std::string WindowText(w32::HWND h) {
  char16_t buffer[512] = {};
  w32::DWORD_PTR n = 0;
  if (!w32::SendMessageTimeoutW(h, w32::WM_GETTEXT, 512, reinterpret_cast<w32::LPARAM>(buffer), w32::SMTO_ABORTIFHUNG,
                                100, &n))
    return {};
  return w32::sim::Narrow(std::u16string(buffer));
}

std::string ClassText(w32::HWND h) {
  char buffer[256] = {};
  int n = w32::GetClassNameA(h, buffer, 256);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void ListMessage(const Message& m) {
  auto h = reinterpret_cast<w32::HWND>(static_cast<std::uintptr_t>(m.value));
  switch (m.kind) {
    case PF_MSG_WINDOW_ADDED:
      g_listed[m.windowId] = {"window", m.value, WindowText(h), ClassText(h)};
      std::printf("[windows] added window %d hwnd=0x%" PRIx64 " \"%s\" (%s)\n", m.windowId, m.value,
                  g_listed[m.windowId].title.c_str(), g_listed[m.windowId].className.c_str());
      break;
    case PF_MSG_DESKTOP_ADDED:
      g_listed[m.windowId] = {"desktop", m.value, {}, {}};
      std::printf("[windows] added desktop %d hwnd=0x%" PRIx64 "\n", m.windowId, m.value);
      break;
    case PF_MSG_WINDOW_REMOVED:
      std::printf("[windows] removed %s %d hwnd=0x%" PRIx64 "\n",
                  g_listed.count(m.windowId) ? g_listed[m.windowId].what.c_str() : "window", m.windowId, m.value);
      g_listed.erase(m.windowId);
      break;
    case PF_MSG_INIT_ENUMERATION_DONE:
      g_initEnumerationDone = true;
      std::printf("[windows] initial enumeration done: %zu listed\n", g_listed.size());
      break;
    default:
      break;
  }
}

void PrintListed() {
  int windows = 0, desktops = 0;
  for (const auto& [id, l] : g_listed) {
    (l.what == "desktop" ? desktops : windows) += 1;
    if (l.what == "desktop")
      std::printf("[windows]   %d desktop hwnd=0x%" PRIx64 "\n", id, l.handle);
    else
      std::printf("[windows]   %d window hwnd=0x%" PRIx64 " \"%s\" (%s)\n", id, l.handle, l.title.c_str(),
                  l.className.c_str());
  }
  std::printf("[windows] %d window(s), %d desktop(s) listed\n", windows, desktops);
}

void OnMessage(Message m) {
  std::lock_guard lk(g_received.mutex);
  if (++g_received.messages <= 50)
    std::printf("[message] kind=%d windowId=%d value=0x%" PRIx64 "\n", m.kind, m.windowId, m.value);
  ListMessage(m);
  std::fflush(stdout);
  g_received.changed.notify_all();
}

template <class F>
F Symbol(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) throw std::runtime_error(fmt::format("{} is not exported by the plug-in", name));
  return reinterpret_cast<F>(p);
}

struct Exports {
  void (*UnityPluginLoad)(::IUnityInterfaces*);
  void (*UnityPluginUnload)();
  void (*PFSetMainThread)();
  bool (*PFInitialize)(const char*, const PaneforgeParams*);
  void (*PFFinalize)();
  bool (*RurPostGlassesInitialization)();
  PFRenderEventFunc (*RurGetRenderEventFunc)();
  void (*RurProcessCaptureSessions)();
  bool (*RurWindowCreateCapture)(int32_t);
  void (*RurSetWindowTexturePtr)(int32_t, void*);
  void (*RurWindowStartCapture)(int32_t, bool);
  void (*RurWindowStopCapture)(int32_t);
  void* (*RurCreateSharedTexture)(int32_t, int32_t, int32_t);
  int32_t (*RurGetWindowTextureWidth)(int32_t);
  int32_t (*RurGetWindowTextureHeight)(int32_t);
  PFBstr (*RurGetWindowTitle)(int32_t);
  void (*RurSetWindowFrameCopiedCallback)(void (*)(int32_t));
};

// The client hands its registry over as Unity's type; the plug-in declares it as
// its own opaque type: same object, so the call goes through a matching shim.
void (*g_unityPluginLoad)(::IUnityInterfaces*) = nullptr;
void LoadShim(w32::IUnityInterfaces* interfaces) {
  g_unityPluginLoad(reinterpret_cast<::IUnityInterfaces*>(interfaces));
}

Exports Resolve(void* lib) {
  Exports e{};
  e.UnityPluginLoad = Symbol<decltype(e.UnityPluginLoad)>(lib, "UnityPluginLoad");
  e.UnityPluginUnload = Symbol<decltype(e.UnityPluginUnload)>(lib, "UnityPluginUnload");
  e.PFSetMainThread = Symbol<decltype(e.PFSetMainThread)>(lib, "PFSetMainThread");
  e.PFInitialize = Symbol<decltype(e.PFInitialize)>(lib, "PFInitialize");
  e.PFFinalize = Symbol<decltype(e.PFFinalize)>(lib, "PFFinalize");
  e.RurPostGlassesInitialization =
      Symbol<decltype(e.RurPostGlassesInitialization)>(lib, "RurPostGlassesInitialization");
  e.RurGetRenderEventFunc = Symbol<decltype(e.RurGetRenderEventFunc)>(lib, "RurGetRenderEventFunc");
  e.RurProcessCaptureSessions = Symbol<decltype(e.RurProcessCaptureSessions)>(lib, "RurProcessCaptureSessions");
#define PF_RESOLVE(name) e.name = Symbol<decltype(e.name)>(lib, #name)
  PF_RESOLVE(RurWindowCreateCapture);
  PF_RESOLVE(RurSetWindowTexturePtr);
  PF_RESOLVE(RurWindowStartCapture);
  PF_RESOLVE(RurWindowStopCapture);
  PF_RESOLVE(RurCreateSharedTexture);
  PF_RESOLVE(RurGetWindowTextureWidth);
  PF_RESOLVE(RurGetWindowTextureHeight);
  PF_RESOLVE(RurGetWindowTitle);
  PF_RESOLVE(RurSetWindowFrameCopiedCallback);
#undef PF_RESOLVE
  return e;
}

// The plug-in is built next to this program.
std::string DefaultPluginPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path("libPaneforge.so") : self.parent_path() / "libPaneforge.so").string();
}

void SeedDesktop(const clientsim::Scenario& s) {
  namespace d = w32::ctl::display;
  d::Reset();
  w32::UINT32 nextTarget = 0x1100;
  for (const auto& m : s.monitors) {
    d::Mode mode{m.width, m.height, m.hz};
    if (m.kind == "laptop")
      d::SeedLaptop(mode, m.scalePercent, nextTarget++);
    else if (m.kind == "glasses")
      d::SeedGlasses(m.pnpId.empty() ? "MRG4100" : m.pnpId, m.active, mode, nextTarget++);
    else
      d::SeedExternalMonitor(m.name.empty() ? "DELL U2720Q" : m.name, m.pnpId.empty() ? "DEL41A8" : m.pnpId, mode,
                             m.active, nextTarget++);
    std::printf("[desktop] monitor %s %ux%u@%u\n", m.kind.c_str(), m.width, m.height, m.hz);
  }
  // The user's cursor settings, as every Windows profile has them.
  w32::HKEY cursors = nullptr;
  if (w32::RegCreateKeyExW(w32::HKEY_CURRENT_USER, u"Control Panel\\Cursors", 0, nullptr, 0, w32::KEY_SET_VALUE,
                           nullptr, &cursors, nullptr) == w32::ERROR_SUCCESS) {
    w32::DWORD size = 32;
    w32::RegSetValueExW(cursors, u"CursorBaseSize", 0, w32::REG_DWORD, reinterpret_cast<const w32::BYTE*>(&size),
                        sizeof size);
    w32::RegCloseKey(cursors);
  }
  // The scenario's windows belong to other programs: one pseudo-process per program.
  std::map<std::string, w32::DWORD> programs;
  for (const auto& w : s.windows) {
    if (w.capture) continue;  // this process's own windows
    auto& pid = programs[w.process];
    if (!pid) pid = w32::ctl::PseudoProcesses::start(u"C:\\Program Files\\Apps\\" + w32::sim::Widen(w.process));
    w32::ctl::SeededWindow seeded;
    seeded.className = w32::sim::Widen(w.className);
    seeded.title = w32::sim::Widen(w.title);
    seeded.rect = w32::RECT{w.left, w.top, w.right, w.bottom};
    w32::HWND h = w32::ctl::SeededWindows::seed(pid, seeded);
    std::printf("[desktop] window \"%s\" (%s, %s) [%d,%d]x[%d,%d] seeded hwnd=%p pid=%u\n", w.title.c_str(),
                w.className.c_str(), w.process.c_str(), w.left, w.top, w.right, w.bottom, static_cast<void*>(h),
                static_cast<unsigned>(pid));
  }
}

// The message boxes the plug-in showed, from the platform's journal.
void PrintMessageBoxes() {
  auto boxes = w32::ctl::MessageBoxes::journal();
  for (const auto& b : boxes) {
    std::string text = w32::ToUtf8(b.text);
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\\r\\n");
    std::printf("[message box] caption=\"%s\" flags=0x%x owner=%p answer=%d\n  text=\"%s\"\n",
                w32::ToUtf8(b.caption).c_str(), b.flags, static_cast<void*>(b.owner), b.answer, text.c_str());
  }
  std::printf("[client-sim] %zu message box(es)\n", boxes.size());
}

// The plug-in's log (rur.log, moved into the session's folder): its warnings and errors.
void PrintPluginLog() {
  const char* root = std::getenv("W32SIM_ROOT");
  if (!root) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() != "rur.log") continue;
    std::ifstream in(it->path());
    std::string line;
    int lines = 0;
    // The same warning comes every pass of a periodic thread: each text once, with its count.
    std::vector<std::pair<std::string, int>> seen;
    std::map<std::string, std::size_t> index;
    std::printf("[plug-in log] %s\n", it->path().string().c_str());
    while (std::getline(in, line)) {
      ++lines;
      if (line.find("[error]") == std::string::npos && line.find("[warning]") == std::string::npos) continue;
      std::string text = line;
      if (text.rfind('[', 0) == 0)
        if (auto close = text.find("] "); close != std::string::npos) text = text.substr(close + 2);
      auto [at, added] = index.emplace(text, seen.size());
      if (added) seen.emplace_back(text, 0);
      ++seen[at->second].second;
    }
    for (std::size_t i = 0; i < seen.size() && i < 40; ++i) {
      if (seen[i].second > 1) std::printf("  %s  (x%d)\n", seen[i].first.c_str(), seen[i].second);
      else std::printf("  %s\n", seen[i].first.c_str());
    }
    if (seen.size() > 40) std::printf("  … and %zu other warnings or errors\n", seen.size() - 40);
    std::printf("[plug-in log] %d lines, warnings and errors shown above\n", lines);
  }
}

std::string Narrow(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// The virtual monitor as the desktop shows it: the display device of the adapter described
// "Virelith Virtual Display" that is attached to the desktop.
void PrintVirtualMonitor(const char* when) {
  for (w32::DWORD i = 0;; ++i) {
    w32::DISPLAY_DEVICEA dev{};
    dev.cb = sizeof dev;
    if (!w32::EnumDisplayDevicesA(nullptr, i, &dev, 0)) break;
    if (Narrow(dev.DeviceString, sizeof dev.DeviceString) != "Virelith Virtual Display" ||
        !(dev.StateFlags & w32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
      continue;
    std::string gdi = Narrow(dev.DeviceName, sizeof dev.DeviceName);
    w32::DISPLAY_DEVICEA mon{};
    mon.cb = sizeof mon;
    std::string monName = w32::EnumDisplayDevicesA(gdi.c_str(), 0, &mon, 0)
                              ? Narrow(mon.DeviceString, sizeof mon.DeviceString)
                              : std::string("?");
    w32::DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    bool haveMode = w32::EnumDisplaySettingsA(gdi.c_str(), w32::ENUM_CURRENT_SETTINGS, &mode);
    struct Found {
      std::string gdi;
      w32::RECT rect{};
      unsigned dpi = 0;
      bool ok = false;
    } found{gdi};
    w32::EnumDisplayMonitors(
        nullptr, nullptr,
        [](w32::HMONITOR h, w32::HDC, w32::LPRECT, w32::LPARAM p) -> w32::BOOL {
          auto* f = reinterpret_cast<Found*>(p);
          w32::MONITORINFOEXA mi{};
          mi.cbSize = sizeof mi;
          if (w32::GetMonitorInfoA(h, &mi) && Narrow(mi.szDevice, sizeof mi.szDevice) == f->gdi) {
            f->rect = mi.rcMonitor;
            w32::UINT x = 0, y = 0;
            if (w32::SUCCEEDED(w32::GetDpiForMonitor(h, w32::MDT_EFFECTIVE_DPI, &x, &y))) f->dpi = x;
            f->ok = true;
          }
          return w32::TRUE;
        },
        reinterpret_cast<w32::LPARAM>(&found));
    std::printf("[virtual monitor] %s: %s \"%s\" rect [%d,%d]x[%d,%d] mode %ux%u@%u scale %u%%\n", when, gdi.c_str(),
                monName.c_str(), found.rect.left, found.rect.top, found.rect.right, found.rect.bottom,
                haveMode ? mode.dmPelsWidth : 0u, haveMode ? mode.dmPelsHeight : 0u,
                haveMode ? mode.dmDisplayFrequency : 0u, found.dpi * 100 / 96);
    return;
  }
  std::printf("[virtual monitor] %s: none on the desktop\n", when);
}

// The GDI name of the virtual monitor on the desktop ("" when none).
std::string VirtualMonitorGdiName() {
  for (w32::DWORD i = 0;; ++i) {
    w32::DISPLAY_DEVICEA dev{};
    dev.cb = sizeof dev;
    if (!w32::EnumDisplayDevicesA(nullptr, i, &dev, 0)) return {};
    if (Narrow(dev.DeviceString, sizeof dev.DeviceString) == "Virelith Virtual Display" &&
        (dev.StateFlags & w32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
      return Narrow(dev.DeviceName, sizeof dev.DeviceName);
  }
}

void PrintTaskbars(const char* when, const std::vector<w32::ctl::Shell::Taskbar>& bars) {
  for (const auto& b : bars)
    std::printf("[taskbar] %s: %s on %s %s\n", when, b.primary ? "Shell_TrayWnd" : "Shell_SecondaryTrayWnd",
                b.monitor.c_str(), w32::IsWindowVisible(b.hwnd) ? "visible" : "hidden");
}

// Copies the client saw per window id.
std::mutex g_copiedMutex;
std::map<int, int> g_copied;
void OnFrameCopied(int32_t windowId) {
  std::lock_guard lk(g_copiedMutex);
  ++g_copied[windowId];
}
int CopiedCount(int id) {
  std::lock_guard lk(g_copiedMutex);
  auto it = g_copied.find(id);
  return it == g_copied.end() ? 0 : it->second;
}

template <class Pred>
bool WaitReal(Pred p, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + guard; std::chrono::steady_clock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p();
}

std::string MakeOutDir(const std::string& requested) {
  if (!requested.empty()) {
    std::error_code ec;
    fs::create_directories(requested, ec);
    if (ec) throw std::runtime_error("cannot create the output folder " + requested);
    return fs::absolute(requested).string();
  }
  std::string tmpl = (fs::temp_directory_path() / "client-sim-frames-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create an output folder");
  return tmpl;
}

// One capture the client holds: the window id and its texture.
struct Held {
  int id = -1;
  std::string title;
  w32::ID3D11Texture2D* texture = nullptr;
  bool virtualMonitor = false;
};

// The captures of the scenario, their frames, render events, and the PNG files.
void CaptureAndWrite(const Exports& pf, const clientsim::Scenario& scenario, const clientsim::OwnWindows& own,
                     w32::ID3D11Device* device, Unity::ClientThread& mainThread, Unity::ClientThread& renderThread,
                     PFRenderEventFunc renderEvent, bool haveDriver, const std::string& outDir,
                     bool keepCapturing = false) {
  std::vector<Held> held;
  std::map<std::uint64_t, int> idByHandle;
  int desktopInVD = -1;
  std::map<int, Listed> listed;
  {
    std::lock_guard lk(g_received.mutex);
    listed = g_listed;
  }
  // A desktop's title is its monitor's GDI name.
  const std::string vdName = VirtualMonitorGdiName();
  for (const auto& [id, l] : listed) {
    if (l.what == "window") idByHandle[l.handle] = id;
    if (l.what == "desktop" && desktopInVD < 0 && !vdName.empty()) {
      std::string title;
      mainThread.run([&, id = id] {
        PFBstr b = pf.RurGetWindowTitle(id);
        title = b ? w32::ToUtf8(std::u16string(b)) : std::string();
        w32::SysFreeString(b);
      });
      if (title == vdName) desktopInVD = id;
    }
  }
  mainThread.run([&] { pf.RurSetWindowFrameCopiedCallback(&OnFrameCopied); });

  for (const auto& w : own.windows()) {
    auto it = idByHandle.find(reinterpret_cast<std::uintptr_t>(w.hwnd));
    if (it == idByHandle.end()) {
      std::printf("[capture] window \"%s\" was not listed by the plug-in\n", w.entry->title.c_str());
      continue;
    }
    w32::D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<w32::UINT>(w.width);
    d.Height = static_cast<w32::UINT>(w.height);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.BindFlags = w32::D3D11_BIND_SHADER_RESOURCE;
    Held h{it->second, w.entry->title};
    if (w32::FAILED(device->CreateTexture2D(&d, nullptr, &h.texture))) {
      std::printf("[capture] no texture for window %d\n", h.id);
      continue;
    }
    bool created = false;
    mainThread.run([&] {
      created = pf.RurWindowCreateCapture(h.id);
      if (created) {
        pf.RurSetWindowTexturePtr(h.id, h.texture);
        pf.RurWindowStartCapture(h.id, false);
      }
    });
    std::printf("[capture] window %d \"%s\" %dx%d: capture %s\n", h.id, h.title.c_str(), w.width, w.height,
                created ? "started" : "not created");
    held.push_back(h);
  }

  // In a session the user's programs' windows are captured like any window: the texture takes the
  // size the engine's capture reports.
  if (keepCapturing)
    for (const auto& [id, l] : listed) {
      if (l.what != "window") continue;
      w32::DWORD owner = 0;
      w32::GetWindowThreadProcessId(reinterpret_cast<w32::HWND>(static_cast<std::uintptr_t>(l.handle)), &owner);
      if (owner == 0 || owner == w32::GetCurrentProcessId()) continue;
      Held h{id, l.title};
      int width = 0, height = 0;
      bool created = false;
      mainThread.run([&, id = id] {
        created = pf.RurWindowCreateCapture(id);
        if (!created) return;
        width = pf.RurGetWindowTextureWidth(id);
        height = pf.RurGetWindowTextureHeight(id);
        if (width <= 0 || height <= 0) return;
        w32::D3D11_TEXTURE2D_DESC d{};
        d.Width = static_cast<w32::UINT>(width);
        d.Height = static_cast<w32::UINT>(height);
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.BindFlags = w32::D3D11_BIND_SHADER_RESOURCE;
        if (w32::FAILED(device->CreateTexture2D(&d, nullptr, &h.texture))) return;
        pf.RurSetWindowTexturePtr(id, h.texture);
        pf.RurWindowStartCapture(id, false);
      });
      std::printf("[capture] window %d \"%s\" of pid %u %dx%d: capture %s\n", id, l.title.c_str(),
                  static_cast<unsigned>(owner), width, height, h.texture ? "started" : "not created");
      if (h.texture) held.push_back(h);
    }

  if (desktopInVD >= 0) {
    Held h{desktopInVD, "virtual monitor"};
    h.virtualMonitor = true;
    int width = 0, height = 0;
    mainThread.run([&] {
      if (pf.RurWindowCreateCapture(h.id)) {
        width = pf.RurGetWindowTextureWidth(h.id);
        height = pf.RurGetWindowTextureHeight(h.id);
        h.texture = static_cast<w32::ID3D11Texture2D*>(pf.RurCreateSharedTexture(0, width, height));
        if (h.texture) {
          pf.RurSetWindowTexturePtr(h.id, h.texture);
          pf.RurWindowStartCapture(h.id, false);
        }
      }
    });
    std::printf("[capture] virtual monitor desktop %d %dx%d: %s\n", h.id, width, height,
                h.texture ? "shared texture Global\\VirelithDevozeVDD0" : "no shared texture");
    if (h.texture) {
      held.push_back(h);
      if (haveDriver) {
        w32::ctl::DriverHost::SendRemote(R"({"cmd":"assign","connector":0})");
        for (const auto& frame : scenario.frames) {
          auto before = nlohmann::json::parse(w32::ctl::DriverHost::SendRemote(R"({"cmd":"waitFinished","connector":0,"count":0,"guardMs":0})"));
          std::uint64_t finished = before.value("finished", std::uint64_t{0});
          auto shown = w32::ctl::DriverHost::SendRemote(clientsim::PresentCommand(frame, width, height));
          auto done = nlohmann::json::parse(w32::ctl::DriverHost::SendRemote(
              nlohmann::json{{"cmd", "waitFinished"}, {"connector", 0}, {"count", finished + 1}}.dump()));
          std::printf("[capture] driver host presented a frame on the virtual monitor: %s, finished %s\n",
                      shown.c_str(), done.value("ok", false) ? "yes" : "no");
        }
      }
    }
  } else {
    std::printf("[capture] no desktop on the virtual monitor\n");
  }

  // The windows' frames come once their sessions have started.
  const int windows = static_cast<int>(std::count_if(held.begin(), held.end(), [](const Held& h) { return !h.virtualMonitor; }));
  WaitReal([&] { return w32::ctl::Wgc::liveCounts().sessions >= windows; });
  for (const auto& w : own.windows()) {
    int pools = 0;
    WaitReal([&] { return (pools = w32::ctl::Wgc::present(w.hwnd)) > 0; });
    std::printf("[capture] window \"%s\" presented its content to %d capture(s)\n", w.entry->title.c_str(), pools);
  }
  w32::ctl::Wgc::waitIdle();
  int events = 0;
  WaitReal([&] {
    Unity::renderEvent(renderEvent, 1, renderThread);
    ++events;
    for (const auto& h : held)
      if (CopiedCount(h.id) == 0) return false;
    return true;
  });
  std::printf("[render] %d render events for the captures\n", events);

  // In a session the launcher presents to the virtual monitor: its texture is read once the
  // presented frame has replaced the texture's first content.
  if (keepCapturing)
    for (const auto& h : held) {
      if (!h.virtualMonitor) continue;
      std::vector<std::uint8_t> first;
      int width = 0, height = 0;
      mainThread.run([&] { first = clientsim::ReadBack(device, h.texture, &width, &height); });
      WaitReal([&] {
        Unity::renderEvent(renderEvent, 1, renderThread);
        std::vector<std::uint8_t> now;
        mainThread.run([&] { now = clientsim::ReadBack(device, h.texture, &width, &height); });
        return !now.empty() && now != first;
      });
    }

  nlohmann::json index{{"windows", nlohmann::json::array()}};
  for (const auto& h : held) {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    mainThread.run([&] { bgra = clientsim::ReadBack(device, h.texture, &width, &height); });
    const std::string name = h.virtualMonitor ? "virtual-monitor.png" : fmt::format("window-{}.png", h.id);
    const std::string path = (fs::path(outDir) / name).string();
    const bool written = !bgra.empty() && clientsim::WritePng(path, bgra, width, height);
    std::printf("[capture] %s %d (%d copies) -> %s%s\n", h.virtualMonitor ? "virtual monitor" : "window", h.id,
                CopiedCount(h.id), path.c_str(), written ? "" : " (not written)");
    nlohmann::json entry{{"id", h.id}, {"title", h.title}, {"file", name}, {"width", width}, {"height", height}};
    if (h.virtualMonitor) {
      entry["presented"] = haveDriver && !scenario.frames.empty();
      index["virtualMonitor"] = entry;
    } else {
      index["windows"].push_back(entry);
    }
  }
  std::ofstream(fs::path(outDir) / "index.json") << index.dump(2) << "\n";

  std::printf("[client-sim] output folder: %s\n", outDir.c_str());
  // In a session the captures run on until the client closes.
  if (keepCapturing) return;
  mainThread.run([&] {
    for (const auto& h : held) pf.RurWindowStopCapture(h.id);
    pf.RurSetWindowFrameCopiedCallback(nullptr);
  });
  for (auto& h : held)
    if (h.texture) h.texture->Release();
}

// What the session's client saw, for the launcher: `client-sim/<pid>.json` in the sim root.
struct SessionReport {
  std::vector<std::string> saved;  // the desktop-state exports that returned true
  std::vector<std::string> missing;
  std::string perceptionError;
  int replayed = 0;
  int headposeResult = 1;
  std::int64_t headposeTimestamp = 0;
  float headpose[7] = {};
  std::string pngFolder;
};

fs::path SessionFolder() { return w32::sim::Root() / "client-sim"; }
std::string SessionOutDir() { return (SessionFolder() / std::to_string(w32::GetCurrentProcessId())).string(); }

// The user's desktop as the client saves it before the session changes it.
void SaveUserDesktop(void* lib, Unity::ClientThread& mainThread, SessionReport& report) {
  for (const char* name : {"PFSavePreVirelithLayout", "PFSaveBrightnessStateAndDim",
                           "PFSaveRestoreWindowsSettingAndDisable", "PFSuppressTouchpadGestures"}) {
    auto fn = reinterpret_cast<bool (*)()>(dlsym(lib, name));
    if (!fn) {
      report.missing.push_back(name);
      std::printf("[session] %s is not exported\n", name);
      continue;
    }
    bool ok = false;
    mainThread.run([&] { ok = fn(); });
    std::printf("[session] %s -> %s\n", name, ok ? "true" : "false");
    if (ok) report.saved.push_back(name);
  }
}

// The perception library beside the client, with a recording of the headset's IMU.
void StartPerception(clientsim::PerceptionClient& perception, SessionReport& report) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const std::string library = (self.parent_path() / "libquorvane-perception-unity.so").string();
  const std::u16string data = tools::VirelithDataFolder();
  if (!perception.Start(library, w32::ToUtf8(data + u"\\perception"), w32::ToUtf8(data + u"\\recording\\" + w32::sim::Widen(std::to_string(w32::GetCurrentProcessId()))),
                        w32::ToUtf8(data + u"\\recording-public-key.pem"))) {
    report.perceptionError = perception.error();
    std::printf("[session] perception: %s\n", perception.error().c_str());
  } else {
    std::printf("[session] perception manager, head-pose tracker and headset_imu recording started\n");
  }
}

// The recorded IMU stream the launcher left for the client, replayed through the sensor hub.
void ReplayImu(clientsim::PerceptionClient& perception, SessionReport& report) {
  std::vector<clientsim::ImuRow> rows;
  if (!clientsim::ReadImuCsv(SessionFolder() / "replay" / "IMU.csv", rows)) {
    std::printf("[session] no IMU stream to replay\n");
    return;
  }
  report.replayed = perception.Replay(rows);
  report.headposeResult = perception.HeadPose(report.headposeTimestamp, report.headpose);
  std::printf("[session] replayed %d IMU frames; get_headpose -> %d, t=%" PRId64 " q=(%g, %g, %g, %g)\n",
              report.replayed, report.headposeResult, report.headposeTimestamp, report.headpose[3],
              report.headpose[4], report.headpose[5], report.headpose[6]);
}

void WriteReport(const SessionReport& r) {
  nlohmann::json j;
  {
    std::lock_guard lk(g_received.mutex);
    j["codes"] = g_received.codes;
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [id, l] : g_listed)
      listed.push_back({{"id", id}, {"what", l.what}, {"title", l.title}, {"className", l.className}});
    j["listed"] = listed;
    j["initEnumerationDone"] = g_initEnumerationDone;
  }
  j["saved"] = r.saved;
  j["missing"] = r.missing;
  j["perceptionError"] = r.perceptionError;
  j["replayed"] = r.replayed;
  j["headpose"] = {{"result", r.headposeResult},
                   {"timestamp", r.headposeTimestamp},
                   {"pose", std::vector<float>(r.headpose, r.headpose + 7)}};
  j["pngFolder"] = r.pngFolder;
  fs::create_directories(SessionFolder());
  const fs::path file = SessionFolder() / (std::to_string(w32::GetCurrentProcessId()) + ".json");
  std::ofstream(file.string() + ".tmp") << j.dump(2) << "\n";
  fs::rename(file.string() + ".tmp", file);
}

int Run(const Options& opt) {
  std::string text = clientsim::DefaultScenarioText();
  if (!opt.scenarioFile.empty()) {
    std::ifstream in(opt.scenarioFile);
    if (!in) throw std::runtime_error("cannot read " + opt.scenarioFile);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (opt.printScenario) {
    std::printf("%s\n", text.c_str());
    return 0;
  }
  clientsim::Scenario scenario = clientsim::ParseScenario(text);
  std::printf("[client-sim] scenario %s\n", opt.scenarioFile.empty() ? "(embedded default)" : opt.scenarioFile.c_str());

  // In a session the machine is the launcher's: its monitors, users and programs stay as they are.
  if (!opt.session) {
    SeedDesktop(scenario);
    w32::ctl::Shell::seedDesktopDefaults();
  }
  clientsim::OwnWindows own(scenario.windows);
  for (const auto& w : own.windows())
    std::printf("[desktop] window \"%s\" (%s, this process) %dx%d hwnd=%p with its content\n",
                w.entry->title.c_str(), w.entry->className.c_str(), w.width, w.height, static_cast<void*>(w.hwnd));
  const std::string outDir = own.windows().empty() && scenario.frames.empty()
                                 ? std::string()
                                 : MakeOutDir(opt.session && opt.outDir.empty() ? SessionOutDir() : opt.outDir);

  w32::ctl::DriverHostProcess host;
  if (opt.session) {
    std::printf("[driver host] the machine's own (session)\n");
  } else if (opt.noDriver) {
    std::printf("[driver host] not started (--no-driver)\n");
  } else {
    std::string hostPath = opt.driverHostPath.empty() ? w32::ctl::DriverHostProcess::BesideSelf() : opt.driverHostPath;
    if (!host.Start(hostPath, {}, std::chrono::seconds(15), true))
      throw std::runtime_error("the driver host " + hostPath + " did not start");
  }

  // The client's graphics: renderer and device.
  Unity::reset();
  w32::ID3D11Device* device = nullptr;
  w32::ID3D11DeviceContext* context = nullptr;
  if (scenario.renderer == "d3d11") {
    Unity::setRenderer(w32::kUnityGfxRendererD3D11);
    w32::HRESULT hr = w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                             w32::D3D11_SDK_VERSION, &device, nullptr, &context);
    if (w32::FAILED(hr)) {
      std::printf("[client-sim] D3D11CreateDevice failed (0x%08x): running with a null device\n",
                  static_cast<unsigned>(hr));
      device = nullptr;
    }
    Unity::setDevice(device);
    std::printf("[client-sim] renderer 2 (Direct3D 11), device %s\n", device ? "created" : "null");
  } else {
    Unity::setRenderer(w32::kUnityGfxRendererNull);
    std::printf("[client-sim] renderer 4 (null), no device\n");
  }

  std::string pluginPath = opt.pluginPath.empty() ? DefaultPluginPath() : opt.pluginPath;
  void* lib = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error(fmt::format("dlopen {} failed: {}", pluginPath, dlerror()));
  std::printf("[client-sim] loaded %s\n", pluginPath.c_str());
  Exports pf = Resolve(lib);

  Unity::ClientThread mainThread("main");
  Unity::ClientThread renderThread("render");
  mainThread.run([] { w32::SetThreadDescription(w32::GetCurrentThread(), u"main"); });
  renderThread.run([] { w32::SetThreadDescription(w32::GetCurrentThread(), u"render"); });
  Unity::Plugin plugin;
  g_unityPluginLoad = pf.UnityPluginLoad;
  plugin.load = &LoadShim;
  plugin.unload = pf.UnityPluginUnload;

  Unity::loadPlugin(plugin, mainThread);
  std::printf("[main] UnityPluginLoad\n");
  mainThread.run([&] { pf.PFSetMainThread(); });
  std::printf("[main] PFSetMainThread\n");

  PaneforgeParams params = PaneforgeParamsDefaults();
  params.asyncInit = scenario.asyncInit;
  params.deferSecondPhase = scenario.deferSecondPhase;
  params.asyncEvents = &OnAsyncEvent;
  params.messageCallback = &OnMessage;
  if (scenario.refreshRate) params.refreshRate = *scenario.refreshRate;
  if (scenario.initWindowManager) params.initWindowManager = *scenario.initWindowManager;
  if (scenario.initInput) params.initInput = *scenario.initInput;
  if (scenario.initPower) params.initPower = *scenario.initPower;
  if (scenario.initDesktopMonitors) params.initDesktopMonitors = *scenario.initDesktopMonitors;
  if (!own.windows().empty()) params.includeOwnProcessWindows = true;
  // The user's desktop is saved before the engine changes it.
  SessionReport report;
  if (opt.session) SaveUserDesktop(lib, mainThread, report);
  bool initialized = false;
  mainThread.run([&] { initialized = pf.PFInitialize(scenario.sessionName.c_str(), &params); });
  std::printf("[main] PFInitialize(\"%s\") -> %s\n", scenario.sessionName.c_str(), initialized ? "true" : "false");

  if (initialized && scenario.deferSecondPhase) {
    bool second = false;
    mainThread.run([&] { second = pf.RurPostGlassesInitialization(); });
    std::printf("[main] RurPostGlassesInitialization -> %s\n", second ? "true" : "false");
  }
  if (initialized && scenario.asyncInit) {
    std::unique_lock lk(g_received.mutex);
    bool done = g_received.changed.wait_for(lk, std::chrono::seconds(30), [] {
      const auto& codes = g_received.codes;
      return std::find(codes.begin(), codes.end(), PF_ASYNC_INIT_COMPLETE) != codes.end();
    });
    std::printf("[client-sim] asynchronous second phase %s\n", done ? "completed" : "did not complete within 30 s");
  }

  // The shell's taskbars, one per monitor now on the desktop, the virtual one included.
  auto taskbars = w32::ctl::Shell::seedTaskbars();
  PrintVirtualMonitor("after initialisation");

  PFRenderEventFunc renderEvent = nullptr;
  mainThread.run([&] { renderEvent = pf.RurGetRenderEventFunc(); });
  for (int frame = 0; frame < scenario.renderFrames; ++frame) Unity::renderEvent(renderEvent, 1, renderThread);
  std::printf("[render] %d render events\n", scenario.renderFrames);
  if (initialized) {
    // The taskbar hider looks every 500 ms; give it one pass.
    w32::Sleep(700);
    PrintTaskbars("while running", taskbars);
  }

  if (initialized) {
    // The window list reports its first enumeration within about a second (21 idle passes).
    std::unique_lock lk(g_received.mutex);
    bool done = g_received.changed.wait_for(lk, std::chrono::seconds(10), [] { return g_initEnumerationDone; });
    if (!done) std::printf("[windows] no initial enumeration within 10 s\n");
    PrintListed();
  }
  clientsim::PerceptionClient perception;
  if (opt.session && initialized) StartPerception(perception, report);
  if (initialized && device && !outDir.empty())
    CaptureAndWrite(pf, scenario, own, device, mainThread, renderThread, renderEvent, !opt.noDriver && !opt.session,
                    outDir, opt.session);

  if (opt.session) {
    report.pngFolder = outDir;
    ReplayImu(perception, report);
    WriteReport(report);
    // The session lasts while the glasses are on the desktop.
    while (clientsim::GlassesConnected()) {
      Unity::renderEvent(renderEvent, 1, renderThread);
      w32::Sleep(100);
    }
    std::printf("[session] the glasses left: closing\n");
    clientsim::SendToWatchdog("ClosingVirelith", "GlassesDisconnected");
    clientsim::SendToWatchdog("ShutdownStarting", "GlassesDisconnected");
    for (const auto& stage : clientsim::kShutdownStages) {
      if (stage == "PF_FINALIZE") break;
      clientsim::SendToWatchdog("ShutdownProgress", stage);
    }
    perception.Stop();
    clientsim::SendToWatchdog("ShutdownProgress", "PF_FINALIZE");
  }

  mainThread.run([&] { pf.PFFinalize(); });
  std::printf("[main] PFFinalize\n");
  PrintTaskbars("after PFFinalize", taskbars);
  PrintVirtualMonitor("after PFFinalize");
  {
    auto shell = w32::ctl::Shell::state();
    if (shell.contains("wallpapers"))
      for (auto& [monitor, file] : shell["wallpapers"].items())
        std::printf("[shell] wallpaper of %s: %s\n", monitor.c_str(), file.get<std::string>().c_str());
    std::printf("[shell] window arranging %s\n", shell.value("winArranging", true) ? "on" : "off");
  }
  Unity::fireDeviceEvent(w32::kUnityGfxDeviceEventShutdown, renderThread);
  std::printf("[render] device shutdown event\n");
  if (opt.session) clientsim::SendToWatchdog("ShutdownProgress", "QUITTING");
  Unity::unloadPlugin(plugin, mainThread);
  std::printf("[main] UnityPluginUnload\n");

  if (host.running()) {
    const int status = host.Stop();
    std::printf("[driver host] stopped (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  PrintMessageBoxes();
  PrintPluginLog();
  {
    std::lock_guard lk(g_received.mutex);
    std::string codes;
    for (int c : g_received.codes) codes += (codes.empty() ? "" : ", ") + std::to_string(c);
    std::printf("[client-sim] progress codes [%s]; %d messages\n", codes.c_str(), g_received.messages);
  }
  if (context) context->Release();
  if (device) device->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scenario")
      opt.scenarioFile = value();
    else if (a == "--plugin")
      opt.pluginPath = value();
    else if (a == "--root")
      opt.root = value();
    else if (a == "--print-scenario")
      opt.printScenario = true;
    else if (a == "--driver-host")
      opt.driverHostPath = value();
    else if (a == "--no-driver")
      opt.noDriver = true;
    else if (a == "--out")
      opt.outDir = value();
    else if (a == "-autorun")
      opt.session = true;
    else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  // Started by the watchdog, the client has no console: its output goes beside its report.
  if (opt.session && std::getenv("W32SIM_ROOT")) {
    const fs::path folder = fs::path(std::getenv("W32SIM_ROOT")) / "client-sim";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string log = (folder / (std::to_string(getpid()) + ".log")).string();
    if (!std::freopen(log.c_str(), "w", stdout)) std::perror("freopen");
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // A fresh modelled machine unless the caller names one.
  fs::path freshRoot;
  if (!opt.root.empty()) {
    w32::sim::SetEnvironment("W32SIM_ROOT", opt.root.c_str());
  } else if (!std::getenv("W32SIM_ROOT")) {
    std::string tmpl = (fs::temp_directory_path() / "client-sim-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    freshRoot = tmpl;
    w32::sim::SetEnvironment("W32SIM_ROOT", tmpl.c_str());
  }
  int rc = 1;
  try {
    rc = Run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client-sim: %s\n", e.what());
    rc = 1;
  }
  if (!freshRoot.empty()) {
    std::error_code ec;
    fs::remove_all(freshRoot, ec);
  }
  return rc;
}
