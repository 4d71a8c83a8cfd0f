// The client's own lock: its thread holds it across a call to the engine, and its callback, on a
// thread of the engine, takes the same lock. A client written against the header commonly does
// so (its render thread marks a texture under the lock its frame callback also takes). With it,
// an engine that waits for a callback running on another thread waits for its caller.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_factories.h"
#include "capture/capture_session.h"
#include "capture/vdd_session.h"
#include "client_texture.h"
#include "export_engine.h"
#include "fake_vd_driver.h"
#include "fixed_render_api.h"
#include "kernel/plugin_state.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/shell.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/d3d11.h"
#include "w32/window.h"

namespace clientlock {

using namespace std::chrono_literals;

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A callback gives up on the lock after this long, so that an engine which waits for it still
// lets the test end; PF_LOCK_GIVE_UP_MS shortens it (to measure an engine that waits).
inline std::chrono::milliseconds GiveUp() { return std::chrono::milliseconds(EnvInt("PF_LOCK_GIVE_UP_MS", 30000)); }
// Rounds per case; PF_LOCK_ROUNDS changes them.
inline int Rounds(int fallback) { return std::max(EnvInt("PF_LOCK_ROUNDS", fallback), 1); }

// The client's lock, as a flag under a mutex (a timed lock waits on a clock ThreadSanitizer does
// not follow).
struct ClientLock {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::atomic<std::thread::id> owner{};
  std::atomic<int> entered{0}, returned{0}, gaveUp{0};

  // The client's thread takes its lock before the call.
  void Hold() {
    std::unique_lock lk(mutex);
    released.wait(lk, [&] { return !held; });
    held = true;
    owner = std::this_thread::get_id();
  }
  void Release() {
    {
      std::lock_guard lk(mutex);
      held = false;
      owner = std::thread::id();
    }
    released.notify_all();
  }
  // The callback's body: in, the client's lock (waiting at most GiveUp()), out. On the holder's own
  // thread (a callback raised inside its call) it does not wait for itself.
  void Take() {
    if (owner.load() == std::this_thread::get_id()) return;
    ++entered;
    {
      std::unique_lock lk(mutex);
      if (!released.wait_for(lk, GiveUp(), [&] { return !held; })) ++gaveUp;
    }
    ++returned;
  }
  bool AllReturned() const { return returned.load() == entered.load(); }
  void Reset() {
    entered = 0;
    returned = 0;
    gaveUp = 0;
  }
};
// Never destroyed: a client child exits while a callback still waits on it.
inline ClientLock& g_client = *new ClientLock;

inline void OnFrame(std::int32_t) { g_client.Take(); }

// How long each call took.
struct Calls {
  std::vector<double> seconds;
  template <class D>
  void Add(D d) {
    seconds.push_back(std::chrono::duration<double>(d).count());
  }
  double Longest() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
  int Within(double limit) const {
    return static_cast<int>(std::count_if(seconds.begin(), seconds.end(), [&](double s) { return s <= limit; }));
  }
  void Print(const std::string& what, double limit = 2.0) const {
    std::printf("%s: %d of %zu calls returned within %.1f s, longest %.3f s\n", what.c_str(), Within(limit),
                seconds.size(), limit, Longest());
    std::fflush(stdout);
  }
};

// Times `call`, made by the client's thread while it holds its lock.
template <class F>
std::chrono::steady_clock::duration Timed(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start;
}

enum class Kind { WGC, GDI, VDD };
inline const char* Name(Kind k) { return k == Kind::WGC ? "WGC" : k == Kind::GDI ? "GDI" : "virtual monitor"; }

inline w32::LRESULT DeskWindowProc(w32::HWND hwnd, w32::UINT msg, w32::WPARAM wParam, w32::LPARAM lParam) {
  if (msg == w32::WM_DESTROY) {
    w32::PostQuitMessage(0);
    return 0;
  }
  return w32::DefWindowProcW(hwnd, msg, wParam, lParam);
}

// What a client has around the engine: the product's components (with a virtual display and
// display notifications of its own), a render device, and windows of this process in the engine's
// list, which the exports capture with the kind the client asks for. Usable without a test (in a
// client child process): failures answer false.
class Desk {
 public:
  static constexpr int kWidth = 160, kHeight = 120;

  bool Open(int windows = 1) {
    g_client.Reset();
    paneforge::ResetCaptureStateForTesting();
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    parts_.vd->configured = true;
    parts_.vd->rect = {0, 0, 2880, 1800};
    paneforge::SetComponentFactory(exporttest::Factory(parts_));
    if (testsupport::UseNewRenderDevice(device_) != w32::S_OK) return false;
    saved_ = paneforge::WindowCaptureFactories();
    for (int i = 0; i < windows; ++i)
      if (!AddWindow(i)) return false;
    texture_ = testsupport::MakeClientTexture(device_.Get(), kWidth, kHeight);
    return texture_ != nullptr;
  }
  void Close() {
    StopPresenting();
    PFFinalize();
    paneforge::GetClientCallbacks().ClearAll();
    paneforge::WindowCaptureFactories() = saved_;
    paneforge::SetComponentFactory(paneforge::ProductComponents());
    for (auto& w : windows_) {
      w32::PostMessageW(w.hwnd, w32::WM_CLOSE, 0, 0);  // DefWindowProc destroys it; its loop ends
      if (w.ui.joinable()) w.ui.join();
    }
    windows_.clear();
    w32::ctl::WindowContent::clear();
    paneforge::SetRenderAPI(nullptr);
    paneforge::ResetCaptureStateForTesting();
    driver_.reset();
    w32::ctl::display::Reset();
  }

  // The window list runs and lists this process's windows; no input, power or desktop monitors.
  static PaneforgeParams Params() {
    PaneforgeParams p = exporttest::LightParams();
    p.initWindowManager = true;
    p.startWindowListThread = true;
    p.includeOwnProcessWindows = true;
    return p;
  }
  // In a client child: the desk opened with the product's virtual display, PFInitialize with
  // Params() and `onFrame` as the frame-captured callback; the id of window 0. A failed step ends
  // the child with 3, 4 or 5.
  std::int32_t StartInChild(void (*onFrame)(std::int32_t)) {
    if (!Open()) std::_Exit(3);
    UseProductVirtualDisplay();
    PaneforgeParams p = Params();
    if (!PFInitialize("", &p)) std::_Exit(4);
    RurSetWindowFrameCapturedCallback(onFrame);
    const std::int32_t id = WindowId();
    if (id < 0) std::_Exit(5);
    return id;
  }
  // Once opened: the engine brings up the product's virtual display (its monitor, desktop and
  // threads) over a stand-in of its driver, rather than the desk's own.
  void UseProductVirtualDisplay() {
    driver_ = std::make_unique<vdtest::FakeDriver>();
    w32::ctl::Shell::seedDesktopDefaults();
    auto f = exporttest::Factory(parts_);
    f.virtualDisplay = paneforge::ProductComponents().virtualDisplay;
    paneforge::SetComponentFactory(f);
  }
  // The engine's id of window `i`, once its list has it; -1 otherwise.
  std::int32_t WindowId(int i = 0) {
    const std::string name = "ClientLockTestWindow" + std::to_string(i);
    std::int32_t id = -1;
    testsupport::Eventually([&] { return (id = RurGetExclusiveWindow(name.c_str())) >= 0; });
    return id;
  }
  // The windows' captures are of this kind from now on.
  void Use(Kind kind) {
    auto& f = paneforge::WindowCaptureFactories();
    f = saved_;
    if (kind == Kind::GDI) f.wgcFromWindow = nullptr;
    if (kind == Kind::VDD)
      f.wgcFromWindow = [](std::int32_t id, w32::HWND, w32::ID3D11Device* device) {
        return paneforge::MultiDisplayCaptureVDD::CreateFromMonitor(id, nullptr, device, 60);
      };
    kind_ = kind;
  }
  // Creates and starts the capture of the window with engine id `id` (window `i` of this desk),
  // frames arriving.
  bool Capture(std::int32_t id, int i = 0) {
    if (!RurWindowCreateCapture(id)) return false;
    RurSetWindowTexturePtr(id, texture_.Get());
    RurWindowStartCapture(id, false);
    if (kind_ == Kind::WGC) StartPresenting(windows_.at(static_cast<std::size_t>(i)).hwnd);
    return true;
  }
  void StopPresenting() {
    presenting_ = false;
    if (presenter_.joinable()) presenter_.join();
  }
  w32::ID3D11Device* Device() const { return device_.Get(); }

 private:
  struct OwnWindow {
    w32::HWND hwnd = nullptr;
    std::thread ui;
  };

  // The window's own thread answers the engine's queries of it (title, icon) while the client's
  // thread is busy.
  bool AddWindow(int i) {
    auto& w = windows_.emplace_back();
    std::atomic<w32::HWND> made{nullptr};
    const std::u16string name = u"ClientLockTestWindow" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    w.ui = std::thread([&made, name, i] {
      w32::WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &DeskWindowProc;
      wc.lpszClassName = name.c_str();
      w32::RegisterClassExW(&wc);
      w32::HWND hwnd = w32::CreateWindowExW(0, name.c_str(), u"client lock", w32::WS_OVERLAPPEDWINDOW | w32::WS_VISIBLE,
                                            100 + 200 * i, 100, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
      made = hwnd ? hwnd : reinterpret_cast<w32::HWND>(-1);
      w32::MSG msg;
      while (hwnd && w32::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        w32::TranslateMessage(&msg);
        w32::DispatchMessageW(&msg);
      }
    });
    if (!testsupport::Eventually([&] { return made.load() != nullptr; })) return false;
    if (made.load() == reinterpret_cast<w32::HWND>(-1)) return false;
    w.hwnd = made.load();
    w32::ctl::WindowContent::pattern(w.hwnd, kWidth, kHeight);
    w32::ctl::WindowContent::setFrame(w.hwnd, w32::RECT{0, 0, kWidth, kHeight}, w32::RECT{0, 0, kWidth, kHeight});
    w32::ctl::WindowContent::setDCBitmapSize(w.hwnd, kWidth, kHeight);
    return true;
  }
  // Own windows get capture-framework frames from the control side only.
  void StartPresenting(w32::HWND hwnd) {
    StopPresenting();
    presenting_ = true;
    presenter_ = std::thread([this, hwnd] {
      while (presenting_) {
        w32::ctl::Wgc::present(hwnd);
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  exporttest::EngineParts parts_;
  w32::ComPtr<w32::ID3D11Device> device_;
  w32::ComPtr<w32::ID3D11Texture2D> texture_;
  std::vector<OwnWindow> windows_;
  paneforge::CaptureFactories saved_;
  Kind kind_ = Kind::WGC;
  std::atomic<bool> presenting_{false};
  std::thread presenter_;
  std::unique_ptr<vdtest::FakeDriver> driver_;
};

// The desk of one window as a test's fixture.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desk_.Open()); }
  void TearDown() override { desk_.Close(); }

  static PaneforgeParams Params() { return Desk::Params(); }
  std::int32_t WindowId() {
    const std::int32_t id = desk_.WindowId();
    EXPECT_GE(id, 0) << "the window list never had the window";
    return id;
  }
  void Use(Kind kind) { desk_.Use(kind); }
  bool Capture(std::int32_t id) { return desk_.Capture(id); }
  // PFInitialize with Params(), `onFrame` as the frame-captured callback and the window's capture
  // started; the window's id, or -1 (the failure reported).
  std::int32_t InitializeAndCapture(void (*onFrame)(std::int32_t)) {
    PaneforgeParams p = Params();
    if (!PFInitialize("", &p)) {
      ADD_FAILURE() << "PFInitialize failed";
      return -1;
    }
    RurSetWindowFrameCapturedCallback(onFrame);
    const std::int32_t id = WindowId();
    if (id >= 0 && !Capture(id)) {
      ADD_FAILURE() << "the window was not captured";
      return -1;
    }
    return id;
  }
  void StopPresenting() { desk_.StopPresenting(); }

  testsupport::ScopedSimRoot root_;
  Desk desk_;
};

}  // namespace clientlock
