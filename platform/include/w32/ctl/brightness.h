// Control side of WMI and DDC/CI brightness. The level and the support of each panel live with
// the monitor in the shared display topology, so a level one process sets is what another reads:
//
//   auto panel = ctl::display::SeedLaptop();
//   ctl::Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 70});
//   auto ext = ctl::display::SeedExternalMonitor();
//   ctl::Brightness::seed(ext.adapter, ext.targetId, {.ddc = true, .level = 40, .max = 80});
//   ...
//   EXPECT_EQ(ctl::Brightness::levelOf(panel.adapter, panel.targetId), 1u);
//   EXPECT_EQ(ctl::Brightness::livePhysicalMonitors(), 0u);
//
// Failures go through ctl::Inject by call name (argument in brackets):
//   WMI: "CoCreateInstance" (the class id), "IWbemLocator::ConnectServer" (namespace),
//   "CoSetProxyBlanket", "IWbemServices::ExecQuery" (query text), "IEnumWbemClassObject::Next",
//   "IWbemClassObject::Get" (property), "IWbemServices::GetObject" (path),
//   "IWbemClassObject::GetMethod" (method), "IWbemClassObject::SpawnInstance",
//   "IWbemClassObject::Put" (property), "IWbemServices::ExecMethod" (method, path),
//   "IWbemStatusCodeText::GetErrorCodeText" (code); the code is the HRESULT returned.
//   DDC/CI: "GetNumberOfPhysicalMonitorsFromHMONITOR", "GetPhysicalMonitorsFromHMONITOR",
//   "GetMonitorBrightness", "SetMonitorBrightness", "DestroyPhysicalMonitors" (the handle); the
//   code is the last error of the FALSE result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32::ctl {

struct BrightnessSpec {
  bool wmi = false;  // a WmiMonitorBrightness(Methods) instance while the monitor is active
  bool ddc = false;  // its physical monitor answers DDC/CI brightness
  UINT32 level = 100;
  UINT32 min = 0;  // the DDC/CI range
  UINT32 max = 100;
};

struct Brightness {
  // From any process of the root; the monitor must be seeded (false otherwise).
  static bool seed(const LUID& adapter, UINT32 targetId, const BrightnessSpec& spec);
  static std::optional<UINT32> levelOf(const LUID& adapter, UINT32 targetId);
  // What WmiSetBrightness hands back: no output parameters (the default, as Windows does), or an
  // object whose ReturnValue is this; a non-zero value leaves the level unchanged. This process only.
  static void setWmiReturnValue(std::optional<LONG> value);
  // Live objects of this process: physical-monitor handles not yet destroyed, WMI objects.
  static std::size_t livePhysicalMonitors();
  static std::size_t liveWmiObjects();
  // The levels this process set, in order.
  struct Change {
    std::string way;  // "WMI" or "DDC/CI"
    LUID adapter{};
    UINT32 targetId = 0;
    UINT32 level = 0;
  };
  static std::vector<Change> changes();
  static void clearJournal();
};

}  // namespace w32::ctl
