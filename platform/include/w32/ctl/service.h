// Control side of the service manager: start and stop services as the machine would, deliver any
// control, wait for a state, read the entries and their status histories.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/service.h"

namespace w32::ctl {

struct Services {
  // The entry (name, displayName, type, startType, errorControl, binaryPath, account, description,
  // state, pid, deleted, history), null when there is none.
  static nlohmann::json service(const std::u16string& name);
  // Starts it as the service manager does at boot (no caller rights needed); the Win32 error code.
  static DWORD start(const std::u16string& name);
  // Hands the control to the service's handler whatever the service accepts; the Win32 error code.
  static DWORD control(const std::u16string& name, DWORD control);
  // Polls the entry in real time until its state (a stopped process counts as stopped) is `state`.
  static bool waitForState(const std::u16string& name, DWORD state,
                           std::chrono::milliseconds guard = std::chrono::seconds(20));
  // Every SetServiceStatus call of the service, in order.
  static std::vector<SERVICE_STATUS> history(const std::u16string& name);
};

}  // namespace w32::ctl
