// A device of another class than monitors, as the device-installation area lists it and its
// control side adds it.
#pragma once

#include <string>
#include <vector>

#include "w32/cfgmgr.h"

namespace w32::sim::setupapi {

// A device of another class than monitors (NPUs, controllers…); listed after the monitors.
struct Device {
  GUID classGuid{};
  std::string instanceId;                // "PCI\VEN_8086&DEV_643E&SUBSYS_00000000&REV_01\3&11583659&0&58"
  std::vector<std::string> hardwareIds;  // SPDRP_HARDWAREID, most specific first
  std::string friendlyName;              // SPDRP_FRIENDLYNAME; empty: the property is absent
  std::string description;               // SPDRP_DEVICEDESC
  bool present = true;
  std::string service;                   // SPDRP_SERVICE ("IntcUSB"); empty: absent
  ULONG status = DN_DRIVER_LOADED | DN_STARTED;
  ULONG problem = 0;                     // CM_PROB_*
};

}  // namespace w32::sim::setupapi
