// A window manager over the stand-in's seeded windows, with a host whose virtual display and
// channel a test steers, and helpers to read the stand-in's window-call journal.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/plugin_state.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window.h"
#include "w32/window.h"
#include "windows/window.h"
#include "desktop_state/window_layout_manager.h"
#include "windows/window_manager.h"

namespace paneforge::testing {

struct HostState {
  std::mutex m;
  std::vector<Message> messages;
  w32::RECT vd{0, 0, 2880, 1800};
  std::atomic<bool> haveDisplay{true};
  std::atomic<int> failKind{-1};  // a message kind the channel refuses
  int focusedCalls = 0;
};

class SteeredHost : public WindowManagerHost {
 public:
  explicit SteeredHost(std::shared_ptr<HostState> s) : s_(std::move(s)) {}
  void Send(const Message& message) override {
    std::lock_guard<std::mutex> g(s_->m);
    if (message.kind == s_->failKind) throw std::runtime_error("MessageManager is uninitialized");
    s_->messages.push_back(message);
  }
  VirtualDisplayInfo VirtualDisplay() override {
    std::lock_guard<std::mutex> g(s_->m);
    if (!s_->haveDisplay) throw std::runtime_error("VirelithDisplay is uninitialized");
    return {s_->vd, s_->vd.right > s_->vd.left, 60};
  }
  nlohmann::json EngineJson() override { return nlohmann::json::object(); }
  // No input injector in these engines.
  bool SetFocusedWindowId(std::int32_t) override {
    std::lock_guard<std::mutex> g(s_->m);
    ++s_->focusedCalls;
    return false;
  }

 private:
  std::shared_ptr<HostState> s_;
};

class WindowOps : public ::testing::Test {
 protected:
  void SetUp() override {
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    WindowManager::IdleCount() = 0;
    g_isMock = false;
    app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
    w32::ctl::Windows::clearCalls();
    w32::ctl::Windows::renewDeferHandles(false);
    w32::ctl::Windows::liftForegroundLock(true);
  }
  void TearDown() override {
    manager.reset();
    w32::ctl::PseudoProcesses::end(app);
    w32::ctl::display::Reset();
    w32::ctl::Windows::renewDeferHandles(false);
    g_isMock = false;
  }
  WindowManager& Manager(bool includeOwnProcess = false) {
    if (!manager) {
      manager = std::make_unique<WindowManager>(std::make_unique<SteeredHost>(host), false);
      manager->Initialize(u"", includeOwnProcess, false, true);
      // These tests drive passes by hand; the session-layout restore at the second pass has tests
      // of its own.
      if (auto* layout = manager->LayoutManager()) layout->Unsubscribe();
    }
    return *manager;
  }
  // A visible application window of the test's pseudo-process, modelled by one window-list pass.
  std::shared_ptr<Window> AppWindow(w32::RECT rect, std::u16string title = u"App") {
    w32::ctl::SeededWindow w;
    w.className = u"AppWindowClass";
    w.title = std::move(title);
    w.rect = rect;
    return Modelled(w32::ctl::SeededWindows::seed(app, w));
  }
  std::shared_ptr<Window> Modelled(w32::HWND hwnd) {
    Manager().RunPass();
    auto w = Manager().GetWindowByHwnd(hwnd);
    EXPECT_NE(w, nullptr);
    return w;
  }
  static w32::RECT RectOf(w32::HWND h) {
    w32::RECT r{};
    w32::GetWindowRect(h, &r);
    return r;
  }
  // The journal's call names from the given ones, in order.
  static std::vector<std::string> Calls(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& c : w32::ctl::Windows::calls())
      for (const auto& n : names)
        if (c.call == n) out.push_back(c.call);
    return out;
  }
  static std::vector<w32::ctl::Windows::Call> CallsOf(const std::string& name) {
    std::vector<w32::ctl::Windows::Call> out;
    for (const auto& c : w32::ctl::Windows::calls())
      if (c.call == name) out.push_back(c);
    return out;
  }
  std::vector<Message> Messages(std::int32_t kind) {
    std::lock_guard<std::mutex> g(host->m);
    std::vector<Message> out;
    for (const auto& m : host->messages)
      if (m.kind == kind) out.push_back(m);
    return out;
  }

  testsupport::ScopedSimRoot root;
  std::shared_ptr<HostState> host = std::make_shared<HostState>();
  std::unique_ptr<WindowManager> manager;
  w32::DWORD app = 0;
};

}  // namespace paneforge::testing
