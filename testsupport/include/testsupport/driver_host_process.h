// The virtual display driver's host program (w32sim-driverhost) as a child process of a test, under
// the test's sim root: it serves the driver's control device and its JSON-line control socket.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "w32/ctl/driverhost_process.h"

namespace testsupport {

class DriverHostProcess : public w32::ctl::DriverHostProcess {
 public:
  DriverHostProcess(std::string hostPath, std::string driverPath)
      : hostPath_(std::move(hostPath)), driverPath_(std::move(driverPath)) {}

  // Starts the host with the test's driver and waits (real guard of 15 s) for its READY line.
  // `fileLimit`: the host's descriptor limit (0: inherited).
  bool Start(rlim_t fileLimit = 0) {
    return w32::ctl::DriverHostProcess::Start(hostPath_, {"--driver", driverPath_}, std::chrono::seconds(15), false,
                                              fileLimit);
  }
  // One command over the control socket; an empty object when no reply came.
  nlohmann::json Command(const nlohmann::json& cmd) {
    nlohmann::json reply = w32::ctl::DriverHostProcess::Command(cmd);
    return reply.is_discarded() || reply.is_null() ? nlohmann::json::object() : reply;
  }

 private:
  std::string hostPath_, driverPath_;
};

}  // namespace testsupport
