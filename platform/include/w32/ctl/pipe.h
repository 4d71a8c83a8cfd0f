// Control side of named pipes: the pipe of a name with its instances, and a connection attempt
// from another machine.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/types.h"

namespace w32::ctl {

struct Pipes {
  // The pipe `\\.\pipe\<name>` now, null when no instance exists: {"name", "sddl" and
  // "maxInstances" (set by its first instance), "remoteRefused" (count), "instances" (in creation
  // order: {"instance", "serverPid", "state" ("listening", "connected", "disconnected"),
  // "rejectRemote", "clientPid" while connected, "connections" (peer pids accepted, in order)}),
  // and over all instances: "state" (listening when any listens, else connected when any is),
  // "serverPid" and "rejectRemote" of the first, "clientPid" of the first connected,
  // "connections" of all}.
  static nlohmann::json instance(const std::u16string& name);
  // A client on another machine tries the name: ERROR_ACCESS_DENIED (counted) when every instance
  // refuses remote clients, ERROR_SUCCESS when one would take it, ERROR_FILE_NOT_FOUND without one.
  static DWORD connectRemote(const std::u16string& name);
  // The peer pids of every connection any instance of the name accepted, in order.
  static std::vector<DWORD> connections(const std::u16string& name);
};

}  // namespace w32::ctl
