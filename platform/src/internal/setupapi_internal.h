// Shared between SetupAPI, CfgMgr and their control side.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/cfgmgr.h"
#include "w32/sim/setupapi_records.h"

namespace w32::detail::devices {

struct Device {
  DEVINST devInst = 0;
  GUID classGuid{};
  std::string instanceId;
  std::string friendlyName;
  std::vector<std::string> hardwareIds;  // monitors: "MONITOR\<pnp>"
  std::string description;               // monitors: "Generic PnP Monitor"
  std::vector<BYTE> edid;
  ULONG capabilities = 0;
  ULONG status = 0;
  ULONG problem = 0;
  bool present = true;
  std::string service;  // the driver service ("monitor" for monitors)
};

// Every device of the table now, in SetupAPI order.
std::vector<Device> Snapshot();
std::optional<Device> Find(DEVINST devInst);

void SetOverride(const std::string& instanceId, std::optional<ULONG> capabilities, std::optional<ULONG> status,
                 std::optional<ULONG> problem);
void ClearOverrides();
// The shared device table (devices/table.json) of the current root.
void UpdateTable(const std::function<void(nlohmann::json&)>& fn);
nlohmann::json ReadTable();

// The class installer's property change on one device (DICS_ENABLE / DICS_DISABLE): at once, or
// recorded as pending when the control side says a restart is needed. Journalled either way.
void ApplyPropertyChange(const Device& d, DWORD function, DWORD stateChange, DWORD scope, DWORD hwProfile);
// Devices of other classes, added by the control side (kept in the table, beside the overrides).
void AddDevice(const sim::setupapi::Device& device);
void ClearDevices();
// A registry property (SPDRP_*) as its type and bytes; nothing when the device has none.
std::optional<std::pair<DWORD, std::vector<BYTE>>> Property(const Device& d, ULONG spdrp);

std::size_t OpenSets();
std::size_t KeysOpened();
void CountKeyOpened();

}  // namespace w32::detail::devices
