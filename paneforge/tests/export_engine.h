// An engine brought up through PFInitialize over the product's components, with a virtual display
// and display notifications the test controls, for the export tests.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "input_test_host.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "w32/ctl/process.h"
#include "w32/ctl/window.h"

namespace exporttest {

class ReadyEventHandler final : public paneforge::DisplayNotificationsComponent {
 public:
  bool Initialize() override { return true; }
  bool ReloadDeferred() const override { return false; }
  void AllowReloadAndReapply() override { ++allows; }
  bool Unregister() override {
    ++unregisters;
    return true;
  }
  std::atomic<int> allows{0};
  std::atomic<int> unregisters{0};
};

struct EngineParts {
  std::shared_ptr<inputtest::FakeVirtualDisplay> vd = std::make_shared<inputtest::FakeVirtualDisplay>();
  std::shared_ptr<ReadyEventHandler> events = std::make_shared<ReadyEventHandler>();
};

// Owning adaptors, so the test keeps its view of the parts after the engine took them.
class SharedVd final : public paneforge::VirtualDisplayComponent {
 public:
  explicit SharedVd(std::shared_ptr<inputtest::FakeVirtualDisplay> vd) : vd_(std::move(vd)) {}
  bool ActivateVD(std::int32_t id) override { return vd_->ActivateVD(id); }
  bool Virelithify() override { return vd_->Virelithify(); }
  void Unvirelithify(bool force) override { vd_->Unvirelithify(force); }
  void TurnItOff() override { vd_->TurnItOff(); }
  nlohmann::json ToJson() override { return vd_->ToJson(); }
  bool Configured() const override { return vd_->Configured(); }
  w32::RECT MonitorRect() const override { return vd_->MonitorRect(); }
  bool RefreshMonitorRect() override { return vd_->RefreshMonitorRect(); }
  std::uint32_t GetScale() override { return vd_->GetScale(); }
  bool SetScale(std::int32_t percent) override { return vd_->SetScale(percent); }
  void ShowTaskbar(bool show) override { vd_->ShowTaskbar(show); }

 private:
  std::shared_ptr<inputtest::FakeVirtualDisplay> vd_;
};

class SharedEvents final : public paneforge::DisplayNotificationsComponent {
 public:
  explicit SharedEvents(std::shared_ptr<ReadyEventHandler> e) : e_(std::move(e)) {}
  bool Initialize() override { return e_->Initialize(); }
  bool ReloadDeferred() const override { return e_->ReloadDeferred(); }
  void AllowReloadAndReapply() override { e_->AllowReloadAndReapply(); }
  bool Unregister() override { return e_->Unregister(); }

 private:
  std::shared_ptr<ReadyEventHandler> e_;
};

// The product's factory with the test's virtual display and display notifications.
inline paneforge::ComponentFactory Factory(const EngineParts& parts) {
  auto f = paneforge::ProductComponents();
  auto vd = parts.vd;
  f.virtualDisplay = [vd](const std::string&, const paneforge::VirtualDisplayParams&) {
    return std::unique_ptr<paneforge::VirtualDisplayComponent>(std::make_unique<SharedVd>(vd));
  };
  auto events = parts.events;
  f.windowsEventHandler = [events](paneforge::EngineHost&) {
    return std::unique_ptr<paneforge::DisplayNotificationsComponent>(std::make_unique<SharedEvents>(events));
  };
  return f;
}

// Light parameters: no window manager, input, power or desktop monitors unless the test asks.
inline PaneforgeParams LightParams() {
  PaneforgeParams p = PaneforgeParamsDefaults();
  p.deferSecondPhase = false;
  p.initWindowManager = false;
  p.startWindowListThread = false;
  p.initInput = false;
  p.initDesktopMonitors = false;
  return p;
}

// An application process with `count` plain top-level windows, "window a", "window b", ...
inline w32::DWORD StartAppWithWindows(int count) {
  const w32::DWORD app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  for (int i = 0; i < count; ++i) {
    w32::ctl::SeededWindow w;
    w.className = u"AppWindowClass";
    w.title = u"window " + std::u16string(1, static_cast<char16_t>(u'a' + i));
    w.rect = {100 + 20 * i, 100, 900, 700};
    w32::ctl::SeededWindows::seed(app, w);
  }
  return app;
}

}  // namespace exporttest
