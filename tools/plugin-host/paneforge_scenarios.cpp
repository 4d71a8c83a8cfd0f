// The window engine in a host that loads it at run time, as Unity does: the host hands it Unity's
// interfaces with a Direct3D 11 device of its own, captures another program's window (through the
// capture framework) and the virtual monitor into its own textures, and runs a render thread of
// copy passes and render events. The desktop (displays, the virtual display driver's host, the
// window's owner) is the test's; this process inherits its machine through the environment.
//
// Scenarios:
//   pf-exit-unload, pf-exit-stop, pf-exit-join  the captures running, the host's exit code (where
//       --place puts it) finalises, unloads and closes the library; stops both captures; or joins
//       the render thread
//   pf-reload, pf-reload-bare  --rounds loads, each initialised, used from a second thread and
//       unloaded, with the engine ended by the host first or left to the unload (with --nodelete
//       the image stays mapped across the loads)
//   pf-let-go     a frame callback waits for the host's lock across PFFinalize and is let go
//   pf-race       8 threads race the life-cycle exports and the device's events (PF_HOST_RACE_MS)
#include <sys/syscall.h>
#include <sys/stat.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PF_HOST_LSAN 1
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/texture_readback.h"
#include "host.h"
#include "paneforge/paneforge.h"
#include "w32/d3d11.h"
#include "w32/unity.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The exports the host calls, looked up by name in the loaded library.
#define PF_HOST_EXPORTS(X)                                                                                         \
  X(UnityPluginLoad) X(UnityPluginUnload) X(PFSetMainThread) X(PFInitialize) X(PFFinalize)                        \
  X(RurPostGlassesInitialization) X(RurWindowManagerInitialize) X(RurGetRenderEventFunc)                          \
  X(RurProcessCaptureSessions) X(RurGetExclusiveWindow) X(RurGetVirelithDisplay) X(RurCheckWindowExistence)       \
  X(RurWindowCreateCapture) X(RurWindowIsCaptureSessionWGC) X(RurGetWindowTextureWidth)                           \
  X(RurGetWindowTextureHeight) X(RurSetWindowTexturePtr) X(RurWindowStartCapture) X(RurWindowStopCapture)         \
  X(RurCreateSharedTexture) X(RurSetWindowFrameCopiedCallback) X(RurSetWindowFrameCapturedCallback)               \
  X(RurGetCaptureMetrics)

struct Engine {
#define PF_HOST_MEMBER(name) decltype(&::name) name = nullptr;
  PF_HOST_EXPORTS(PF_HOST_MEMBER)
#undef PF_HOST_MEMBER
  PFRenderEventFunc renderEvent = nullptr;

  void Resolve(const Library& library) {
#define PF_HOST_RESOLVE(name) name = library.Get<decltype(&::name)>(#name);
    PF_HOST_EXPORTS(PF_HOST_RESOLVE)
#undef PF_HOST_RESOLVE
  }
};
// The host's own state lives to its end.
Engine& g_pf = *new Engine;

// Unity's side of the plug-in interface: a registry holding the graphics interface and the
// Direct3D 11 device the host made. The events the plug-in registered for are raised by
// DeviceEvent, on the thread that calls it.
namespace unity {

std::atomic<w32::ID3D11Device*> g_device{nullptr};
std::atomic<w32::IUnityGraphicsDeviceEventCallback> g_deviceEvents{nullptr};

w32::UnityGfxRenderer GetRenderer() {
  return g_device.load() ? w32::kUnityGfxRendererD3D11 : w32::kUnityGfxRendererNull;
}
void RegisterDeviceEventCallback(w32::IUnityGraphicsDeviceEventCallback callback) { g_deviceEvents = callback; }
void UnregisterDeviceEventCallback(w32::IUnityGraphicsDeviceEventCallback callback) {
  g_deviceEvents.compare_exchange_strong(callback, nullptr);
}
int ReserveEventIDRange(int count) {
  static std::atomic<int> next{1};
  return next.fetch_add(count);
}
w32::ID3D11Device* GetDevice() { return g_device.load(); }

w32::IUnityGraphics g_graphics{{}, &GetRenderer, &RegisterDeviceEventCallback, &UnregisterDeviceEventCallback,
                               &ReserveEventIDRange};
w32::IUnityGraphicsD3D11 g_d3d11{{}, &GetDevice};

w32::IUnityInterface* GetInterfaceSplit(std::uint64_t high, std::uint64_t low) {
  const w32::UnityInterfaceGUID guid{high, low};
  if (guid == w32::UnityGuidOf<w32::IUnityGraphics>()) return &g_graphics;
  if (guid == w32::UnityGuidOf<w32::IUnityGraphicsD3D11>()) return &g_d3d11;
  return nullptr;
}
w32::IUnityInterface* GetInterface(w32::UnityInterfaceGUID guid) {
  return GetInterfaceSplit(guid.m_GUIDHigh, guid.m_GUIDLow);
}
// Plug-ins register nothing of their own here.
void RegisterInterface(w32::UnityInterfaceGUID, w32::IUnityInterface*) {}
void RegisterInterfaceSplit(std::uint64_t, std::uint64_t, w32::IUnityInterface*) {}

w32::IUnityInterfaces g_interfaces{&GetInterface, &RegisterInterface, &GetInterfaceSplit, &RegisterInterfaceSplit};

::IUnityInterfaces* Interfaces() { return reinterpret_cast<::IUnityInterfaces*>(&g_interfaces); }

void DeviceEvent(w32::UnityGfxDeviceEventType type) {
  if (auto callback = g_deviceEvents.load()) callback(type);
}

}  // namespace unity

// Windows's D3D11CreateDevice is the system's. In the Linux build the system's Direct3D is the
// platform layer the plug-in carries, whose D3D11CreateDevice is a C++ function: the host, which
// links nothing of ours, looks it up in the loaded plug-in under its mangled name.
constexpr const char kD3D11CreateDevice[] =
    "_ZN3w3217D3D11CreateDeviceEPNS_12IDXGIAdapterENS_15D3D_DRIVER_TYPEEPNS_9HMODULE__EjPKNS_17D3D_FEATURE_"
    "LEVELEjjPPNS_12ID3D11DeviceEPS5_PPNS_19ID3D11DeviceContextE";

w32::ID3D11Device* CreateDevice(const Library& library) {
  auto create = library.Get<decltype(&w32::D3D11CreateDevice)>(kD3D11CreateDevice);
  w32::ID3D11Device* device = nullptr;
  const w32::HRESULT hr = create(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                 w32::D3D11_SDK_VERSION, &device, nullptr, nullptr);
  if (w32::FAILED(hr) || !device) Library::Quit(12, "D3D11CreateDevice failed: " + std::to_string(hr));
  return device;
}

// A texture as the host hands it to the engine: one mip, BGRA, a shader resource.
w32::ID3D11Texture2D* MakeTexture(w32::ID3D11Device* device, int width, int height) {
  w32::D3D11_TEXTURE2D_DESC d{};
  d.Width = static_cast<w32::UINT>(width);
  d.Height = static_cast<w32::UINT>(height);
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.BindFlags = w32::D3D11_BIND_SHADER_RESOURCE;
  w32::ID3D11Texture2D* texture = nullptr;
  if (w32::FAILED(device->CreateTexture2D(&d, nullptr, &texture)) || !texture)
    Library::Quit(12, "no texture of " + std::to_string(width) + "x" + std::to_string(height));
  return texture;
}

// The host's render thread: a copy pass and the plug-in's render event each frame, as Unity's
// render loop issues them. The host's own use of the device context runs on it between frames.
class RenderThread {
 public:
  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
  }
  // Stops and joins it.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mutex_);
      running_ = false;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool running() const { return thread_.joinable(); }
  // Runs `work` on the render thread between two frames and waits for it (the host gives up
  // with 20 when the thread never comes back from the engine).
  void Run(std::function<void()> work) {
    if (!running()) return work();
    std::unique_lock lk(mutex_);
    work_ = std::move(work);
    if (!changed_.wait_for(lk, std::chrono::seconds(60), [&] { return !work_; }))
      Library::Quit(20, "the render thread did not come back from the engine");
  }

 private:
  void Loop() {
    std::unique_lock lk(mutex_);
    while (running_) {
      lk.unlock();
      g_pf.RurProcessCaptureSessions();
      if (g_pf.renderEvent) g_pf.renderEvent(1);
      lk.lock();
      if (work_) {
        work_();
        work_ = nullptr;
        changed_.notify_all();
      }
      changed_.wait_for(lk, std::chrono::milliseconds(2), [&] { return !running_ || work_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> work_;
  bool running_ = false;
  std::thread thread_;
};
RenderThread& g_render = *new RenderThread;

// One capture the host holds: the engine's window id, the host's texture, the frames copied.
struct Capture {
  std::int32_t id = -1;
  w32::ID3D11Texture2D* texture = nullptr;
  int width = 0, height = 0;
  std::atomic<int> copied{0};
};
Capture& g_window = *new Capture;
Capture& g_monitor = *new Capture;

void OnFrameCopied(std::int32_t id) {
  if (id == g_window.id) ++g_window.copied;
  if (id == g_monitor.id) ++g_monitor.copied;
}

std::atomic<int>& g_messages = *new std::atomic<int>(0);
void OnMessage(Message) { ++g_messages; }

// The engine's settings as a client leaves them: the defaults, the second phase deferred.
PaneforgeParams Params() {
  PaneforgeParams p = PaneforgeParamsDefaults();
  p.messageCallback = &OnMessage;
  return p;
}

// The painter's window in the engine's list.
constexpr const char kPainterClass[] = "W32Painter";

// The load's start as a client makes it: the device, UnityPluginLoad, the main thread, both
// phases of the initialisation, and the painter's window listed.
void StartEngine(Library& library) {
  g_pf.Resolve(library);
  unity::g_device = CreateDevice(library);
  g_pf.UnityPluginLoad(unity::Interfaces());
  g_pf.PFSetMainThread();
  const PaneforgeParams params = Params();
  if (!g_pf.PFInitialize("", &params)) Library::Quit(13, "PFInitialize failed");
  if (!g_pf.RurPostGlassesInitialization()) Library::Quit(13, "RurPostGlassesInitialization failed");
  g_pf.renderEvent = g_pf.RurGetRenderEventFunc();
  if (!g_pf.renderEvent) Library::Quit(13, "no render event");
  AwaitOrQuit([] { return (g_window.id = g_pf.RurGetExclusiveWindow(kPainterClass)) >= 0; }, 14,
              "the painter's window in the engine's list");
  Say("engine started, the painter's window is %d", g_window.id);
}

// The painter's window captured through the capture framework into a texture of its size.
void CaptureWindow() {
  g_window.copied = 0;
  if (!g_pf.RurWindowCreateCapture(g_window.id)) Library::Quit(15, "no capture of the painter's window");
  if (!g_pf.RurWindowIsCaptureSessionWGC(g_window.id)) Library::Quit(15, "the window's capture is not WGC");
  g_window.width = g_pf.RurGetWindowTextureWidth(g_window.id);
  g_window.height = g_pf.RurGetWindowTextureHeight(g_window.id);
  g_window.texture = MakeTexture(unity::g_device.load(), g_window.width, g_window.height);
  g_pf.RurSetWindowTexturePtr(g_window.id, g_window.texture);
  g_pf.RurWindowStartCapture(g_window.id, false);
}

// The virtual monitor's desktop captured into the shared texture the driver writes. Without the
// texture the host gives up, or with `orWithout` says so and goes on without it.
bool CaptureMonitor(bool orWithout = false) {
  g_monitor.copied = 0;
  // The engine lists the monitor once the display change it made has reached it, which on a busy
  // machine may come after the start has returned.
  AwaitOrQuit([] { return (g_monitor.id = g_pf.RurGetVirelithDisplay()) >= 0; }, 16,
              "the virtual monitor in the engine's displays");
  if (!g_pf.RurWindowCreateCapture(g_monitor.id)) Library::Quit(16, "no capture of the virtual monitor");
  g_monitor.width = g_pf.RurGetWindowTextureWidth(g_monitor.id);
  g_monitor.height = g_pf.RurGetWindowTextureHeight(g_monitor.id);
  g_monitor.texture =
      static_cast<w32::ID3D11Texture2D*>(g_pf.RurCreateSharedTexture(0, g_monitor.width, g_monitor.height));
  if (!g_monitor.texture) {
    if (!orWithout) Library::Quit(16, "no shared texture for the virtual monitor");
    Say("no shared texture for the virtual monitor");
    return false;
  }
  g_pf.RurSetWindowTexturePtr(g_monitor.id, g_monitor.texture);
  g_pf.RurWindowStartCapture(g_monitor.id, false);
  return true;
}

// The painter paints pixel (x, y) with blue x and green y (modulo 256).
bool PaintersPattern(const std::vector<std::uint8_t>& px, int width, int height) {
  if (px.size() != static_cast<std::size_t>(width) * height * 4 || px.empty()) return false;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
      if (p[0] != static_cast<std::uint8_t>(x) || p[1] != static_cast<std::uint8_t>(y) || p[3] != 0xff) return false;
    }
  return true;
}

// Until the window's frames reach its texture with the painter's pixels.
void AwaitWindowFrames() {
  AwaitOrQuit([] { return g_window.copied.load() > 0; }, 17, "a frame of the painter's window copied");
  bool painted = false;
  AwaitOrQuit(
      [&] {
        g_render.Run([&] {
          painted = PaintersPattern(tools::ReadBackTexture(unity::g_device.load(), g_window.texture), g_window.width,
                                    g_window.height);
        });
        return painted;
      },
      17, "the painter's pixels in the window's texture");
  Say("window %d: %d frame(s) copied into the host's %dx%d texture, the painter's pixels", g_window.id,
      g_window.copied.load(), g_window.width, g_window.height);
}

// Until the frames the driver host presents show in the virtual monitor's texture.
void AwaitMonitorFrames() {
  AwaitOrQuit([] { return g_monitor.copied.load() > 0; }, 18, "a frame of the virtual monitor copied");
  std::uint32_t pixel = 0;
  AwaitOrQuit(
      [&] {
        g_render.Run([&] {
          auto px = tools::ReadBackTexture(unity::g_device.load(), g_monitor.texture);
          pixel = px.size() >= 4 ? static_cast<std::uint32_t>(px[0] | px[1] << 8 | px[2] << 16 | px[3] << 24) : 0;
        });
        return (pixel & 0xffffff) != 0;
      },
      18, "a presented frame in the virtual monitor's texture");
  Say("virtual monitor %d: %d frame(s) copied into the host's %dx%d shared texture, first pixel %u,%u,%u,%u",
      g_monitor.id, g_monitor.copied.load(), g_monitor.width, g_monitor.height, pixel & 0xff, (pixel >> 8) & 0xff,
      (pixel >> 16) & 0xff, pixel >> 24);
}

// The library's last reference went and the loader unmapped it.
bool Mapped(const Library& library) {
  void* h = dlopen(library.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The host's dlclose of the plug-in. Under LeakSanitizer the program's leaks are looked for
// first: what the plug-in keeps for the process's life stays allocated past its unload.
// Whether it is still mapped afterwards; with `settle`, 10 s after (a thread of the library's that
// ends right after holds it until then). In the process's exit code the layer keeps it mapped to
// the end, as the exit handlers that come later may still need it.
bool CloseLibrary(Library& library, bool settle) {
#ifdef PF_HOST_LSAN
  static bool checked = false;
  if (!std::exchange(checked, true)) __lsan_do_leak_check();
#endif
  const bool accepted = library.Unload();
  bool mapped = true;
  for (int i = 0; i < (settle ? 1000 : 1) && (mapped = Mapped(library)); ++i) usleep(10'000);
  Say("dlclose %s, the library %s", accepted ? "accepted" : "refused", mapped ? "still mapped" : "unmapped");
  return mapped;
}

// --- The exit table ---------------------------------------------------------------------------

enum class ExitWork { Unload, StopCaptures, JoinRenderThread };

// Both captures running and the render thread copying, the host calls exit; its exit code asks the
// engine for the window and then does `work`.
class ExitRow : public Scenario {
 public:
  explicit ExitRow(ExitWork work) : work_(work) {}
  void Start(Options& o) override {
    StartEngine(o.paneforge);
    g_pf.RurSetWindowFrameCopiedCallback(&OnFrameCopied);
    CaptureWindow();
    CaptureMonitor();
    g_render.Start();
    AwaitWindowFrames();
    AwaitMonitorFrames();
  }
  void AtExit(Options& o) override {
    if (g_pf.RurGetExclusiveWindow(kPainterClass) == g_window.id) Say("the window query answered");
    switch (work_) {
      case ExitWork::Unload:
        g_pf.PFFinalize();
        Say("PFFinalize returned");
        g_pf.UnityPluginUnload();
        Say("UnityPluginUnload returned");
        // The render thread calls the library's code: it ends before the library goes.
        g_render.Stop();
        Say("render thread joined");
        CloseLibrary(o.paneforge, false);
        break;
      case ExitWork::StopCaptures:
        g_pf.RurWindowStopCapture(g_window.id);
        g_pf.RurWindowStopCapture(g_monitor.id);
        g_pf.RurProcessCaptureSessions();
        Say("captures stopped");
        break;
      case ExitWork::JoinRenderThread:
        g_render.Stop();
        Say("render thread joined");
        break;
    }
  }

 private:
  ExitWork work_;
};

const Registration kExitUnload("pf-exit-unload", []() -> Scenario* { return new ExitRow(ExitWork::Unload); });
const Registration kExitStop("pf-exit-stop", []() -> Scenario* { return new ExitRow(ExitWork::StopCaptures); });
const Registration kExitJoin("pf-exit-join", []() -> Scenario* { return new ExitRow(ExitWork::JoinRenderThread); });

// --- Reloads ----------------------------------------------------------------------------------

// `--rounds` loads in one process. In each: the engine started, the window and the virtual
// monitor captured, the exports called from a second thread until both copied a frame (each must
// return), then the host's dlclose, which unmaps the library. A tidy host first stops the captures
// and ends the engine (PFFinalize, the device's shutdown, UnityPluginUnload) and its own textures
// and device; a bare one leaves all of it to the unload, which ends what the host did not.
class Reload : public Scenario {
 public:
  explicit Reload(bool tidy) : tidy_(tidy) {}
  void Start(Options& o) override {
    for (int load = 1; load <= o.rounds; ++load) {
      if (load > 1 && !o.paneforge.Load()) Library::Quit(10, "cannot load " + o.paneforge.path + " again");
      StartEngine(o.paneforge);
      g_pf.RurSetWindowFrameCopiedCallback(&OnFrameCopied);
      CaptureWindow();
      const bool monitor = CaptureMonitor(true);
      std::atomic<int> step{0};
      std::thread second([&] {
        for (int passes = 0; (g_window.copied.load() == 0 || (monitor && g_monitor.copied.load() == 0)) && passes < 20000;
             ++passes) {
          g_pf.RurProcessCaptureSessions();
          g_pf.renderEvent(1);
          usleep(1'000);
        }
        const bool listed = g_pf.RurGetExclusiveWindow(kPainterClass) == g_window.id;
        g_pf.RurProcessCaptureSessions();
        g_pf.renderEvent(1);
        step = listed ? 1 : 2;
      });
      AwaitOrQuit([&] { return step.load() > 0; }, 21, "the second thread's exports");
      second.join();
      if (step.load() != 1 || g_window.copied.load() == 0) Library::Quit(22, "the second thread saw no window or no frame");
      Say("load %d: the second thread's exports returned, %d window frame(s) copied", load, g_window.copied.load());
      if (monitor) Say("load %d: the virtual monitor's frames copied (%d)", load, g_monitor.copied.load());
      if (tidy_) {
        g_pf.RurWindowStopCapture(g_window.id);
        if (monitor) g_pf.RurWindowStopCapture(g_monitor.id);
        g_pf.PFFinalize();
        unity::DeviceEvent(w32::kUnityGfxDeviceEventShutdown);
        g_pf.UnityPluginUnload();
        // What the layer made ends before the layer goes.
        g_window.texture->Release();
        if (monitor) g_monitor.texture->Release();
        unity::g_device.load()->Release();
      } else {
        // The engine still copies into them until the unload ends it; they are the host's to its end.
        Keep(g_window.texture);
        Keep(g_monitor.texture);
        Keep(unity::g_device.load());
      }
      g_window.texture = g_monitor.texture = nullptr;
      unity::g_device = nullptr;
      // A pinned image stays: nothing to wait for.
      const bool mapped = CloseLibrary(o.paneforge, !o.paneforge.nodelete);
      Say("load %d done, the library %s", load, mapped ? "still mapped" : "unmapped");
    }
  }

 private:
  static void Keep(void* p) {
    static auto& kept = *new std::vector<void*>;
    kept.push_back(p);
  }
  bool tidy_;
};
const Registration kReload("pf-reload", []() -> Scenario* { return new Reload(true); });
const Registration kReloadBare("pf-reload-bare", []() -> Scenario* { return new Reload(false); });

// --- A thread let go --------------------------------------------------------------------------

// The host's own lock, which its frame callback takes while the host may hold it (a timed wait, so
// that an engine that waits for the callback still lets the host end).
struct HostLock {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::atomic<int> entered{0}, returned{0};
  std::atomic<long> thread{0};
};
HostLock& g_lock = *new HostLock;

void OnFrameCapturedTakingTheLock(std::int32_t) {
  if (g_lock.entered.load() > 0) return;
  g_lock.thread = syscall(SYS_gettid);
  ++g_lock.entered;
  {
    std::unique_lock lk(g_lock.mutex);
    g_lock.released.wait_for(lk, std::chrono::seconds(60), [] { return !g_lock.held; });
  }
  ++g_lock.returned;
}

bool ThreadAlive(long tid) {
  struct stat st{};
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// The exports a client calls between frames, from the calling thread; whether the window query
// gave `window`.
bool ExportsAnswer(std::int32_t window) {
  g_pf.RurProcessCaptureSessions();
  g_pf.renderEvent(1);
  const bool found = g_pf.RurGetExclusiveWindow(kPainterClass) == window;
  g_pf.RurCheckWindowExistence(window);
  g_pf.RurGetCaptureMetrics();
  return found;
}

// The host holds its lock across PFFinalize while a frame callback waits for it on the capture's
// thread: PFFinalize lets that thread go after its budget. The host lets go of its lock, the
// callback returns and its thread ends; every export answers afterwards, from this thread and
// another, and a second PFInitialize starts an engine that works.
class LetGo : public Scenario {
 public:
  void Start(Options& o) override {
    StartEngine(o.paneforge);
    g_pf.RurSetWindowFrameCapturedCallback(&OnFrameCapturedTakingTheLock);
    {
      std::lock_guard lk(g_lock.mutex);
      g_lock.held = true;
    }
    CaptureWindow();
    AwaitOrQuit([] { return g_lock.entered.load() > 0; }, 23, "the frame callback");
    const auto start = Clock::now();
    g_pf.PFFinalize();
    Say("PFFinalize returned after %.1f s with the callback waiting", SecondsSince(start));
    {
      std::lock_guard lk(g_lock.mutex);
      g_lock.held = false;
    }
    g_lock.released.notify_all();
    AwaitOrQuit([] { return g_lock.returned.load() > 0; }, 24, "the callback's return");
    AwaitOrQuit([] { return !ThreadAlive(g_lock.thread.load()); }, 24, "the let-go thread's end");
    Say("the callback returned and its thread ended");
    if (ExportsAnswer(-1)) Say("the exports answer on the main thread without an engine");
    std::atomic<bool> answered{false};
    std::thread other([&] { answered = ExportsAnswer(-1); });
    AwaitOrQuit([&] { return answered.load(); }, 25, "the exports on another thread");
    other.join();
    Say("the exports answer on another thread");
    g_pf.RurSetWindowFrameCapturedCallback(nullptr);
    const PaneforgeParams params = Params();
    if (!g_pf.PFInitialize("", &params) || !g_pf.RurPostGlassesInitialization())
      Library::Quit(26, "the second PFInitialize failed");
    std::int32_t id = -1;
    AwaitOrQuit([&] { return (id = g_pf.RurGetExclusiveWindow(kPainterClass)) >= 0; }, 26,
                "the window in the second engine's list");
    std::atomic<bool> again{false};
    std::thread third([&] { again = ExportsAnswer(id); });
    AwaitOrQuit([&] { return again.load(); }, 26, "the second engine's exports on another thread");
    third.join();
    g_pf.PFFinalize();
    Say("a second PFInitialize works");
  }
};
const Registration kLetGo("pf-let-go", []() -> Scenario* { return new LetGo; });

// --- The race ---------------------------------------------------------------------------------

// Eight threads for PF_HOST_RACE_MS (3 s by default): initialisation, its second phase and
// PFFinalize, render events, copy passes, the window manager's start, the device's shutdown and
// initialize events through the host's graphics interface, and a capture of the painter's window
// made, started and stopped. Each thread must come back; the host then finalises and exits.
class Race : public Scenario {
 public:
  void Start(Options& o) override {
    g_pf.Resolve(o.paneforge);
    unity::g_device = CreateDevice(o.paneforge);
    g_pf.UnityPluginLoad(unity::Interfaces());
    g_pf.PFSetMainThread();
    g_pf.renderEvent = g_pf.RurGetRenderEventFunc();
    w32::ID3D11Texture2D* texture = MakeTexture(unity::g_device.load(), 64, 64);
    const PaneforgeParams params = Params();
    const int ms = std::max(EnvInt("PF_HOST_RACE_MS", 3000), 100);
    std::atomic<bool> stop{false};
    // Each call answers whether it got what it asked for (an engine, a capture), where it asks.
    // The ends come less often, so that engines live long enough to list and capture the window.
    struct Racer {
      const char* name;
      std::function<bool()> call;
      int pauseUs = 1'000;
      std::atomic<long> calls{0}, got{0};
      std::atomic<bool> done{false};
    };
    Racer racers[] = {
        {"PFInitialize", [&] { return g_pf.PFInitialize("", &params); }},
        {"RurPostGlassesInitialization", [] { return g_pf.RurPostGlassesInitialization(); }},
        {"PFFinalize", [] { return g_pf.PFFinalize(), true; }, 150'000},
        {"render event", [] { return g_pf.renderEvent(1), true; }},
        {"RurProcessCaptureSessions", [] { return g_pf.RurProcessCaptureSessions(), true; }},
        {"RurWindowManagerInitialize", [] { return g_pf.RurWindowManagerInitialize(), true; }},
        {"device events",
         [] {
           unity::DeviceEvent(w32::kUnityGfxDeviceEventShutdown);
           unity::DeviceEvent(w32::kUnityGfxDeviceEventInitialize);
           return true;
         },
         300'000},
        {"capture",
         [&] {
           const std::int32_t id = g_pf.RurGetExclusiveWindow(kPainterClass);
           if (id < 0 || !g_pf.RurWindowCreateCapture(id)) return false;
           g_pf.RurSetWindowTexturePtr(id, texture);
           g_pf.RurWindowStartCapture(id, false);
           usleep(2'000);
           g_pf.RurWindowStopCapture(id);
           return true;
         }},
    };
    std::vector<std::thread> threads;
    for (auto& r : racers)
      threads.emplace_back([&r, &stop] {
        while (!stop.load()) {
          if (r.call()) ++r.got;
          ++r.calls;
          usleep(static_cast<useconds_t>(r.pauseUs));
        }
        r.done = true;
      });
    usleep(static_cast<useconds_t>(ms) * 1000);
    stop = true;
    for (auto& r : racers) {
      for (int i = 0; i < 6000 && !r.done.load(); ++i) usleep(10'000);
      if (!r.done.load()) Library::Quit(30, std::string("the ") + r.name + " thread never came back from the engine");
    }
    for (auto& t : threads) t.join();
    std::string counts;
    for (auto& r : racers) {
      counts += std::string(counts.empty() ? "" : ", ") + r.name + " " + std::to_string(r.calls.load());
      if (r.got.load() != r.calls.load()) counts += " (" + std::to_string(r.got.load()) + " true)";
    }
    Say("race over after %d ms, every thread came back: %s", ms, counts.c_str());
    g_pf.PFFinalize();
    const bool initialized = g_pf.PFInitialize("", &params);
    g_pf.PFFinalize();
    texture->Release();
    Say("PFInitialize after the race %s", initialized ? "works" : "failed");
  }
};
const Registration kRace("pf-race", []() -> Scenario* { return new Race; });

}  // namespace
}  // namespace host
