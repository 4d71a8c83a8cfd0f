// An in-process stand-in of the virtual display driver: records every request, makes the monitor
// arrive on ENABLE and leave on DISABLE, and answers the status query.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "paneforge/contracts/virtual_display_driver.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"

namespace vdtest {

struct FakeDriver {
  struct Request {
    w32::DWORD code;
    std::vector<std::uint8_t> input;
  };
  std::mutex m;
  std::vector<Request> requests;
  std::uint32_t swapChains = 1;
  bool publishDevicePath = true;

  FakeDriver() {
    namespace vdd = paneforge::vdd;
    namespace cd = w32::ctl::display;
    w32::ctl::Devices::Register(u"VirelithVirtualDisplay", [this](w32::DWORD code, const std::vector<std::uint8_t>& in,
                                                                  std::uint32_t outSize) {
      {
        std::lock_guard lk(m);
        requests.push_back({code, in});
      }
      w32::ctl::DeviceReply r;
      if (code == vdd::IOCTL_ENABLE_MONITOR) {
        AddIdd(publishDevicePath);
      } else if (code == vdd::IOCTL_DISABLE_MONITOR) {
        cd::RemoveMonitor(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget);
      } else if (code == vdd::IOCTL_GET_STATUS) {
        vdd::DriverStatus st{};
        st.version = 1;
        st.monitors = 1;
        st.swapChains = swapChains;
        st.textures = swapChains;
        r.information = sizeof st;
        r.output.resize(std::min<std::size_t>(outSize, sizeof st));
        std::memcpy(r.output.data(), &st, r.output.size());
      }
      return r;
    });
  }
  ~FakeDriver() { w32::ctl::Devices::Unregister(u"VirelithVirtualDisplay"); }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;
  static void AddIdd(bool publish = true) {
    w32::ctl::display::SeedVirtualMonitor(
        {.modes = {{1920, 1080, 60}, {2880, 1800, 60}, {2880, 1800, 90}}, .publishDevicePath = publish});
  }
  std::vector<Request> Of(w32::DWORD code) {
    std::lock_guard lk(m);
    std::vector<Request> out;
    for (auto& r : requests)
      if (r.code == code) out.push_back(r);
    return out;
  }
};

}  // namespace vdtest
