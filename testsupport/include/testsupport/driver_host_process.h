// The virtual display driver's host program (w32sim-driverhost) as a child process of a test, under
// the test's sim root: it serves the driver's control device and its JSON-line control socket.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

class DriverHostProcess {
 public:
  DriverHostProcess(std::string hostPath, std::string driverPath)
      : hostPath_(std::move(hostPath)), driverPath_(std::move(driverPath)) {}
  DriverHostProcess(const DriverHostProcess&) = delete;
  DriverHostProcess& operator=(const DriverHostProcess&) = delete;
  ~DriverHostProcess();

  // Starts the host and waits (real guard of 15 s) for its READY line. `fileLimit`: the host's
  // descriptor limit (0: inherited).
  bool Start(rlim_t fileLimit = 0);
  // One command over the control socket; an empty object when no reply came.
  nlohmann::json Command(const nlohmann::json& cmd);
  // Asks the host to stop and waits for it.
  void Stop();
  // SIGTERM, as the client stand-in stops the host; the wait status (-1 when it does not end within
  // a real guard of 20 s).
  int Terminate();
  pid_t pid() const { return pid_; }

 private:
  std::string hostPath_, driverPath_;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace testsupport
