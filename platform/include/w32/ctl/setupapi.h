// Control side of the device table behind SetupAPI and CfgMgr. Monitor devices follow the display
// topology; these settings override what is derived from it (kept in the sim root, so every
// process sees them). Failures are armed by call name through w32/ctl/inject.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "w32/cfgmgr.h"
#include "w32/sim/setupapi_records.h"

namespace w32::ctl::setupapi {

struct MonitorDevice {
  DEVINST devInst = 0;
  std::string instanceId;  // "DISPLAY\BOE0A1C\5&a100&0&UID4352"
  ULONG capabilities = 0;  // CM_DEVCAP_*; built-in panels are not removable
  ULONG status = 0;        // DN_*
  ULONG problem = 0;
};

using Device = sim::setupapi::Device;
// Adds a device, or replaces the one with the same instance id.
void AddDevice(const Device& device);
void ClearDevices();

// The monitor devices as SetupAPI enumerates them now.
std::vector<MonitorDevice> Monitors();
void SetCapabilities(const std::string& instanceId, ULONG capabilities);
void SetStatus(const std::string& instanceId, ULONG status, ULONG problem);
void ClearOverrides();

// The problem number of a device of either kind now (0 when none).
ULONG ProblemOf(const std::string& instanceId);

// Device interfaces by class (CM_Get_Device_Interface_List).
void AddInterface(const GUID& interfaceClass, const std::string& symbolicLink, bool present = true);
void ClearInterfaces();

// A class-installer disable is recorded but takes effect only after a restart.
void DisableNeedsRestart(bool needed);
struct ClassInstallCall {
  std::string instanceId;
  DWORD function = 0;
  DWORD stateChange = 0;
  DWORD scope = 0;
  DWORD hwProfile = 0;
  bool pending = false;  // waiting for a restart
};
std::vector<ClassInstallCall> ClassInstallCalls();

// Device information sets created and not yet destroyed by this process.
std::size_t OpenDeviceInfoSets();
// Device registry keys handed out by SetupDiOpenDevRegKey in this process.
std::size_t DeviceKeysOpened();

}  // namespace w32::ctl::setupapi
