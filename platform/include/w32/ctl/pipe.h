// Control side of named pipes: the current instance of a name and a connection attempt from
// another machine.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/types.h"

namespace w32::ctl {

struct Pipes {
  // The instance of `\\.\pipe\<name>` now, null when there is none: {"name", "serverPid", "state"
  // ("listening", "connected", "disconnected"), "sddl", "rejectRemote", "clientPid" while
  // connected, "connections" (the peer pids accepted, in order), "remoteRefused" (count)}.
  static nlohmann::json instance(const std::u16string& name);
  // A client on another machine tries the name: ERROR_ACCESS_DENIED (counted) when the instance
  // refuses remote clients, ERROR_SUCCESS when it would take one, ERROR_FILE_NOT_FOUND without one.
  static DWORD connectRemote(const std::u16string& name);
  // The peer pids of every connection any instance of the name accepted, in order.
  static std::vector<DWORD> connections(const std::u16string& name);
};

}  // namespace w32::ctl
