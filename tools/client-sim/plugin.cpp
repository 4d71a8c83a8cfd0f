#include "plugin.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "w32/errors.h"
#include "w32/sim/proc.h"
#include "w32/strings.h"
#include "w32/thread.h"
#include "w32/window.h"

namespace clientsim {

namespace fs = std::filesystem;

namespace {

template <class F>
F Symbol(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) throw std::runtime_error(fmt::format("{} is not exported by the plug-in", name));
  return reinterpret_cast<F>(p);
}


void (*g_unityPluginLoad)(::IUnityInterfaces*) = nullptr;
void LoadShim(w32::IUnityInterfaces* interfaces) {
  g_unityPluginLoad(reinterpret_cast<::IUnityInterfaces*>(interfaces));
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

// Copies the client saw per window id.
std::mutex g_copiedMutex;
std::map<int, int> g_copied;

}  // namespace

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

std::string DefaultPluginPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path("libPaneforge.so") : self.parent_path() / "libPaneforge.so").string();
}

w32::ctl::Unity::Plugin UnityPlugin(const Exports& pf) {
  w32::ctl::Unity::Plugin plugin;
  g_unityPluginLoad = pf.UnityPluginLoad;
  plugin.load = &LoadShim;
  plugin.unload = pf.UnityPluginUnload;
  return plugin;
}

Received g_received;

void OnAsyncEvent(int32_t code) {
  std::string thread = ThreadName();
  std::lock_guard lk(g_received.mutex);
  g_received.codes.push_back(code);
  std::printf("[asyncEvents] %d on \"%s\"\n", code, thread.c_str());
  std::fflush(stdout);
  g_received.changed.notify_all();
}

std::map<int, Listed> g_listed;
bool g_initEnumerationDone = false;

namespace {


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

}  // namespace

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

void OnFrameCopied(int32_t windowId) {
  std::lock_guard lk(g_copiedMutex);
  ++g_copied[windowId];
}
int CopiedCount(int id) {
  std::lock_guard lk(g_copiedMutex);
  auto it = g_copied.find(id);
  return it == g_copied.end() ? 0 : it->second;
}


}  // namespace clientsim
