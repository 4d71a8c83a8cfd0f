// Control side of device handles: endpoints served inside the test process (devices outside the
// system such as an input-filter driver, or a driver hosted in-process), and the wire format the
// device sockets carry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "w32/types.h"
#include "w32/sim/device_records.h"

namespace w32::ctl {

using DeviceReply = sim::DeviceReply;
using DeviceHandler = sim::DeviceHandler;

struct Devices {
  // `name` without the `\\.\` prefix, any case. An in-process endpoint wins over a socket.
  static void Register(const std::u16string& name, DeviceHandler handler);
  static void Unregister(const std::u16string& name);

  // Serves `device/<lower-case name>` in the sim root until Stop; every request runs `handler`
  // on the connection's thread. Peers that may not open the device get STATUS_ACCESS_DENIED; a
  // request announcing more than 64 KiB of input or output gets STATUS_INVALID_PARAMETER, both
  // before anything is allocated. A connection's descriptor and thread go when its peer goes;
  // StopServing ends the connections still open and waits for them.
  static bool Serve(const std::u16string& name, DeviceHandler handler);
  static void StopServing(const std::u16string& name);
  // The process whose request the calling thread serves: the socket peer inside a Serve handler,
  // this process otherwise (in-process endpoints).
  static DWORD RequesterPid();
};

}  // namespace w32::ctl
