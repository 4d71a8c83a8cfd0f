// The client's own lock: its thread holds it across a call to the engine, and its callback, on a
// thread of the engine, takes the same lock. A client written against the header commonly does
// so (its render thread marks a texture under the lock its frame callback also takes). With it,
// an engine that waits for a callback running on another thread waits for its caller.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "fixed_render_api.h"
#include "kernel/plugin_state.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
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

struct ClientLock {
  std::timed_mutex lock;
  std::atomic<std::thread::id> owner{};
  std::atomic<int> entered{0}, returned{0}, gaveUp{0};

  // The client's thread takes its lock before the call.
  void Hold() {
    lock.lock();
    owner = std::this_thread::get_id();
  }
  void Release() {
    owner = std::thread::id();
    lock.unlock();
  }
  // The callback's body: in, the client's lock (at most GiveUp()), out. On the holder's own thread
  // (a callback raised inside its call) it does not wait for itself.
  void Take() {
    if (owner.load() == std::this_thread::get_id()) return;
    ++entered;
    if (lock.try_lock_for(GiveUp()))
      lock.unlock();
    else
      ++gaveUp;
    ++returned;
  }
  bool AllReturned() const { return returned.load() == entered.load(); }
  void Reset() {
    entered = 0;
    returned = 0;
    gaveUp = 0;
  }
};
inline ClientLock g_client;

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
  void Print(const std::string& what) const {
    std::printf("%s: %d of %zu calls returned within 2 s, longest %.3f s\n", what.c_str(), Within(2.0),
                seconds.size(), Longest());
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

// An engine over the product's components with a window of this process in its list, which the
// exports capture with the kind the test asks for.
class Engine : public ::testing::Test {
 protected:
  static constexpr int kWidth = 160, kHeight = 120;

  void SetUp() override {
    g_client.Reset();
    paneforge::ResetCaptureStateForTesting();
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    parts_.vd->configured = true;
    parts_.vd->rect = {0, 0, 2880, 1800};
    paneforge::SetComponentFactory(exporttest::Factory(parts_));
    ASSERT_EQ(testsupport::UseNewRenderDevice(device_), w32::S_OK);
    saved_ = paneforge::WindowCaptureFactories();
    // The window's own thread answers the engine's queries of it (title, icon) while the test's
    // thread is busy being the client.
    std::atomic<w32::HWND> made{nullptr};
    ui_ = std::thread([&made] {
      w32::WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WindowProc;
      wc.lpszClassName = kClass;
      w32::RegisterClassExW(&wc);
      w32::HWND hwnd = w32::CreateWindowExW(0, kClass, u"client lock", w32::WS_OVERLAPPEDWINDOW | w32::WS_VISIBLE, 100,
                                            100, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
      made = hwnd ? hwnd : reinterpret_cast<w32::HWND>(-1);
      w32::MSG msg;
      while (hwnd && w32::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        w32::TranslateMessage(&msg);
        w32::DispatchMessageW(&msg);
      }
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return made.load() != nullptr; }));
    hwnd_ = made.load() == reinterpret_cast<w32::HWND>(-1) ? nullptr : made.load();
    ASSERT_TRUE(hwnd_);
    w32::ctl::WindowContent::pattern(hwnd_, kWidth, kHeight);
    w32::ctl::WindowContent::setFrame(hwnd_, w32::RECT{0, 0, kWidth, kHeight}, w32::RECT{0, 0, kWidth, kHeight});
    w32::ctl::WindowContent::setDCBitmapSize(hwnd_, kWidth, kHeight);
    texture_ = testsupport::MakeClientTexture(device_.Get(), kWidth, kHeight);
  }
  void TearDown() override {
    StopPresenting();
    PFFinalize();
    ClearCallbacks();
    paneforge::WindowCaptureFactories() = saved_;
    paneforge::SetComponentFactory(paneforge::ProductComponents());
    if (hwnd_) w32::PostMessageW(hwnd_, w32::WM_CLOSE, 0, 0);  // DefWindowProc destroys it; its loop ends
    if (ui_.joinable()) ui_.join();
    w32::ctl::WindowContent::clear();
    paneforge::SetRenderAPI(nullptr);
    paneforge::ResetCaptureStateForTesting();
    w32::ctl::display::Reset();
  }
  static void ClearCallbacks() {
    auto& cb = paneforge::GetClientCallbacks();
    cb.frameCaptured.Clear();
    cb.frameCopied.Clear();
    cb.frameSizeChanged.Clear();
    cb.captureStalled.Clear();
    cb.powerSuspend.Clear();
    cb.powerResume.Clear();
  }

  // The window list runs and lists this process's windows; no input, power or desktop monitors.
  static PaneforgeParams Params() {
    PaneforgeParams p = exporttest::LightParams();
    p.initWindowManager = true;
    p.startWindowListThread = true;
    p.includeOwnProcessWindows = true;
    return p;
  }
  std::int32_t WindowId() {
    std::int32_t id = -1;
    EXPECT_TRUE(testsupport::Eventually([&] { return (id = RurGetExclusiveWindow("ClientLockTestWindow")) >= 0; }));
    return id;
  }
  // The window's captures are of this kind from now on.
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
  // Creates and starts the window's capture, frames arriving.
  bool Capture(std::int32_t id) {
    if (!RurWindowCreateCapture(id)) return false;
    RurSetWindowTexturePtr(id, texture_.Get());
    RurWindowStartCapture(id, false);
    if (kind_ == Kind::WGC) StartPresenting();
    return true;
  }
  // Own windows get capture-framework frames from the control side only.
  void StartPresenting() {
    if (presenter_.joinable()) return;
    presenting_ = true;
    presenter_ = std::thread([this] {
      while (presenting_) {
        w32::ctl::Wgc::present(hwnd_);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void StopPresenting() {
    presenting_ = false;
    if (presenter_.joinable()) presenter_.join();
  }

  static w32::LRESULT WindowProc(w32::HWND hwnd, w32::UINT msg, w32::WPARAM wParam, w32::LPARAM lParam) {
    if (msg == w32::WM_DESTROY) {
      w32::PostQuitMessage(0);
      return 0;
    }
    return w32::DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  static constexpr const char16_t* kClass = u"ClientLockTestWindow";
  testsupport::ScopedSimRoot root_;
  exporttest::EngineParts parts_;
  w32::ComPtr<w32::ID3D11Device> device_;
  w32::ComPtr<w32::ID3D11Texture2D> texture_;
  w32::HWND hwnd_ = nullptr;
  paneforge::CaptureFactories saved_;
  Kind kind_ = Kind::WGC;
  std::atomic<bool> presenting_{false};
  std::thread presenter_;
  std::thread ui_;
};

}  // namespace clientlock
