// The test pattern the launcher presents to the virtual monitor's swap chain through the driver
// host, as a desktop compositor would draw into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/ctl/driverhost_process.h"

namespace sessionsim {

// Four vertical bars (blue, green, red, white) over a dark ground, as the host's "present" command
// paints it: width × height, B, G, R, A.
nlohmann::json PatternCommand(unsigned width, unsigned height);
std::vector<std::uint8_t> PatternPixels(unsigned width, unsigned height);

class PatternPresenter {
 public:
  explicit PatternPresenter(w32::ctl::DriverHostProcess& host) : host_(host) {}
  ~PatternPresenter() { Stop(); }
  // Presents to connector 0 about every 100 ms of real time while it has a swap chain.
  void Start();
  void Stop();
  std::uint64_t presented() const { return presented_; }

 private:
  w32::ctl::DriverHostProcess& host_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> presented_{0};
};

}  // namespace sessionsim
