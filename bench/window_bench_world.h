// A window manager over N seeded windows of one program, for the window benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window.h"
#include "windows/icon_texture.h"
#include "windows/window.h"
#include "windows/window_manager.h"

namespace bench {

class QuietHost : public paneforge::WindowManagerHost {
 public:
  void Send(const Message&) override {}
  paneforge::VirtualDisplayInfo VirtualDisplay() override { return {{0, 0, 2880, 1800}, true, 60}; }
  nlohmann::json EngineJson() override { return nlohmann::json::object(); }
  bool SetFocusedWindowId(std::int32_t) override { return false; }
};

// A fresh root with the laptop's panel and `windows` visible windows of one pseudo-process, and
// an initialised manager over them (no pass run yet). Logging is off while it lives.
class WindowWorld {
 public:
  explicit WindowWorld(std::int64_t windows) {
    spdlog::set_level(spdlog::level::off);
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    pid_ = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\many.exe");
    std::vector<w32::ctl::SeededWindow> seeded;
    for (std::int64_t i = 0; i < windows; ++i) {
      w32::ctl::SeededWindow w;
      w.className = u"BenchWindow";
      w.title = u"Window " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
      w.tid = pid_ * 16 + static_cast<w32::DWORD>(i);
      auto k = static_cast<w32::LONG>(i);
      w.rect = w32::RECT{10 + k % 100, 10 + k % 80, 610 + k % 100, 410 + k % 80};
      seeded.push_back(std::move(w));
    }
    handles = w32::ctl::SeededWindows::seedAll(pid_, seeded);
    manager = std::make_unique<paneforge::WindowManager>(std::make_unique<QuietHost>(), false);
    manager->Initialize(u"", false, false, true);
  }
  ~WindowWorld() {
    manager.reset();
    w32::ctl::PseudoProcesses::end(pid_);
    w32::ctl::Windows::clearCalls();
    spdlog::set_level(spdlog::level::info);
  }
  // The first pass, which adds every window, and then the end of each window's icon task: those
  // run on threads of their own and would otherwise share the CPU with the passes measured next.
  void AddAll() {
    manager->RunPass();
    for (w32::HWND h : handles)
      if (auto w = manager->GetWindowByHwnd(h); w && w->Icon()) w->Icon()->WaitInit();
  }

  // Passes until the one-off work of the first ones is done (the manipulation thread starts after
  // the third pass, and its first pass shares the CPU with the passes after it), so the passes
  // measured next are the steady ones at any size.
  void Settle() {
    std::atomic<bool> manipulated{false};
    auto& done = manager->Event(paneforge::WindowEvent::ManipulationPassDone);
    done.Subscribe(&manipulated, [&manipulated](void*, const paneforge::EventArgument&) { manipulated = true; });
    for (int i = 0; i < 5 || (!manipulated.load() && i < 1000); ++i) manager->RunPass();
    done.Unsubscribe(&manipulated);
  }

  WindowWorld(const WindowWorld&) = delete;
  WindowWorld& operator=(const WindowWorld&) = delete;

  std::unique_ptr<paneforge::WindowManager> manager;
  std::vector<w32::HWND> handles;  // the seeded windows, in seeding order

 private:
  testsupport::ScopedSimRoot root_;
  w32::DWORD pid_ = 0;
};

}  // namespace bench
