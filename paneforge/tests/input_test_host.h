// An engine host for the input parts' tests: each component is what the test puts there, and the
// message channel records every message it is asked to send.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/engine_host.h"
#include "kernel/message_manager.h"
#include "paneforge/contracts/input.h"
#include "w32/window.h"

namespace inputtest {

// The messages the client got, through a real message channel.
inline std::mutex gMessagesMutex;
inline std::vector<Message> gMessages;
inline void RecordMessage(Message m) {
  std::lock_guard<std::mutex> g(gMessagesMutex);
  gMessages.push_back(m);
}
inline std::vector<Message> Messages() {
  std::lock_guard<std::mutex> g(gMessagesMutex);
  return gMessages;
}
inline void ClearMessages() {
  std::lock_guard<std::mutex> g(gMessagesMutex);
  gMessages.clear();
}

class TestHost final : public paneforge::EngineHost {
 public:
  TestHost() {
    messages = std::make_shared<paneforge::MessageManager>();
    messages->SetCallback(&RecordMessage);
  }
  std::shared_ptr<paneforge::MessageManager> GetMessageManager() const override { return messages; }
  std::shared_ptr<paneforge::VirtualDisplayComponent> GetVirtualDisplay() const override { return virtualDisplay; }
  std::shared_ptr<paneforge::InputInjectorComponent> GetInputInjector() const override { return injector; }
  std::shared_ptr<paneforge::InputDispatchComponent> GetInputDispatch() const override { return dispatch; }
  std::shared_ptr<paneforge::DesktopMonitorComponent> GetSecureDesktopMonitor() const override { return secure; }
  std::shared_ptr<paneforge::DesktopMonitorComponent> GetElevationMonitor() const override { return elevation; }
  std::shared_ptr<paneforge::DisplayNotificationsComponent> GetWindowsEventHandler() const override {
    return eventHandler;
  }
  std::shared_ptr<paneforge::WindowManagerComponent> GetWindowManager() const override { return windowManager; }
  const PaneforgeParams& Params() const override { return params; }
  nlohmann::json ToJson() override { return nlohmann::json::object(); }

  std::shared_ptr<paneforge::MessageManager> messages;
  std::shared_ptr<paneforge::VirtualDisplayComponent> virtualDisplay;
  std::shared_ptr<paneforge::InputInjectorComponent> injector;
  std::shared_ptr<paneforge::InputDispatchComponent> dispatch;
  std::shared_ptr<paneforge::DesktopMonitorComponent> secure;
  std::shared_ptr<paneforge::DesktopMonitorComponent> elevation;
  std::shared_ptr<paneforge::DisplayNotificationsComponent> eventHandler;
  std::shared_ptr<paneforge::WindowManagerComponent> windowManager;
  PaneforgeParams params = PaneforgeParamsDefaults();
};

// A virtual display that is only a rectangle.
class FakeVirtualDisplay final : public paneforge::VirtualDisplayComponent {
 public:
  bool ActivateVD(std::int32_t) override { return activates; }
  bool Virelithify() override { return true; }
  void Unvirelithify(bool) override {}
  void TurnItOff() override {}
  nlohmann::json ToJson() override { return nlohmann::json::object(); }
  bool Configured() const override { return configured; }
  w32::RECT MonitorRect() const override { return rect; }
  bool RefreshMonitorRect() override {
    ++refreshes;
    return configured;
  }
  std::uint32_t GetScale() override { return scale; }
  bool SetScale(std::int32_t percent) override {
    if (!scaleWorks) return false;
    scale = static_cast<std::uint32_t>(percent);
    return true;
  }
  void ShowTaskbar(bool show) override { taskbarShown = show; }
  bool configured = false;
  w32::RECT rect{};
  std::atomic<int> refreshes{0};
  std::atomic<std::uint32_t> scale{100};
  bool scaleWorks = true;
  bool activates = true;
  std::atomic<bool> taskbarShown{false};
};

// A monitor whose state the test sets.
class FixedMonitor final : public paneforge::DesktopMonitorComponent {
 public:
  bool Initialize() override { return true; }
  bool IsActive() const override { return active.load(); }
  bool Finalize() override { return true; }
  std::atomic<bool> active{false};
};

// An input dispatch that only keeps the passthrough flag.
class RecordingDispatch final : public paneforge::InputDispatchComponent {
 public:
  bool Initialize(std::int32_t, std::int32_t, PFInputCallback, PFInputCallback) override { return true; }
  void SetPassthrough(bool p) override { passthrough = p; }
  bool IsPassthrough() const override { return passthrough.load(); }
  void StopGlobalHooksThread() override {}
  bool StartGlobalHooksThread() override { return true; }
  std::atomic<bool> passthrough{false};
};

// What the client's keyboard and mouse callbacks received.
struct Seen {
  std::mutex m;
  std::vector<paneforge::AcquiredKeyEvent> keys;
  std::vector<paneforge::AcquiredMouseEvent> mice;
  std::vector<paneforge::AcquiredKeyEvent> Keys() {
    std::lock_guard<std::mutex> g(m);
    return keys;
  }
  std::vector<paneforge::AcquiredMouseEvent> Mice() {
    std::lock_guard<std::mutex> g(m);
    return mice;
  }
  paneforge::KeyCallback KeyCb() {
    return [this](paneforge::AcquiredKeyEvent e) {
      std::lock_guard<std::mutex> g(m);
      keys.push_back(e);
    };
  }
  paneforge::MouseCallback MouseCb() {
    return [this](paneforge::AcquiredMouseEvent e) {
      std::lock_guard<std::mutex> g(m);
      mice.push_back(e);
    };
  }
};

// A visible top-level window of this process (the engine's own), gone with the object.
class OwnTopWindow {
 public:
  OwnTopWindow() {
    w32::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = w32::DefWindowProcW;
    wc.lpszClassName = u"OwnTop";
    w32::RegisterClassExW(&wc);
    hwnd = w32::CreateWindowExW(0, u"OwnTop", u"own", w32::WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
  }
  ~OwnTopWindow() {
    w32::DestroyWindow(hwnd);
    w32::UnregisterClassW(u"OwnTop", nullptr);
  }
  OwnTopWindow(const OwnTopWindow&) = delete;
  OwnTopWindow& operator=(const OwnTopWindow&) = delete;
  w32::HWND hwnd = nullptr;
};

}  // namespace inputtest
