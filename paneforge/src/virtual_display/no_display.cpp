// The Windows build leaves the virtual display driver out. Its virtual display is the one of a
// machine without the driver that goes on without it: nothing to switch on or off, never
// configured, no rectangle, so windows are never inside it and desktops are the real monitors.
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virtual_display/display_factory.h"

namespace paneforge {

namespace {

class NoVirtualDisplay final : public VirtualDisplayComponent {
 public:
  explicit NoVirtualDisplay(std::string deviceString) : deviceString_(std::move(deviceString)) {}
  bool ActivateVD(std::int32_t) override {
    vlog::info("[VirelithDisplay::ActivateVD] No display driver in this build; {} stays off", deviceString_);
    return true;
  }
  bool Virelithify() override { return true; }
  void Unvirelithify(bool) override {}
  void TurnItOff() override {}
  nlohmann::json ToJson() override {
    return {{"exists", false}, {"name", deviceString_}, {"attached", false}, {"active", false}};
  }
  bool Configured() const override { return false; }
  w32::RECT MonitorRect() const override { return {}; }

 private:
  std::string deviceString_;
};

}  // namespace

std::unique_ptr<VirtualDisplayComponent> MakeVirtualDisplay(const std::string& deviceString,
                                                            const VirtualDisplayParams&) {
  return std::make_unique<NoVirtualDisplay>(deviceString);
}

}  // namespace paneforge
