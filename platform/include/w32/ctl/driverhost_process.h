// The driver host program (`w32sim-driverhost`) as a child process of this one, on the same sim
// root: started, waited for until it says READY, commanded over its control socket, stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace w32::ctl {

class DriverHostProcess {
 public:
  DriverHostProcess() = default;
  DriverHostProcess(const DriverHostProcess&) = delete;
  DriverHostProcess& operator=(const DriverHostProcess&) = delete;
  ~DriverHostProcess();  // kills a host still running
  // The host also dies with this process (or with the thread that started it, when that thread
  // ends first): start it from a thread that outlives it.

  // Starts `path` with `args` and waits (real time, at most `guard`) for its READY line. Every
  // line the host prints before it goes to `echo` when given ("[driver host] " and the line).
  // `fileLimit` > 0 sets the host's descriptor limit.
  bool Start(const std::string& path, const std::vector<std::string>& args = {},
             std::chrono::milliseconds guard = std::chrono::seconds(15), bool echo = false,
             unsigned long fileLimit = 0);
  // One command on the control socket; null when the host did not answer.
  nlohmann::json Command(const nlohmann::json& cmd);
  // Asks the host to stop and waits for it; the wait status.
  int Stop();
  // SIGTERM and a wait of at most 20 s of real time; the wait status, -1 when it did not end.
  int Terminate();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // The host program beside this program's own executable (bin/), or `fallback`.
  static std::string BesideSelf(const std::string& fallback = "w32sim-driverhost");

 private:
  int Reap(bool block);
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace w32::ctl
