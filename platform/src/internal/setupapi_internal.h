// Shared between SetupAPI, CfgMgr and their control side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "w32/cfgmgr.h"
#include "w32/ctl/setupapi.h"

namespace w32::detail::devices {

struct Device {
  DEVINST devInst = 0;
  GUID classGuid{};
  std::string instanceId;
  std::string friendlyName;
  std::vector<BYTE> edid;
  ULONG capabilities = 0;
  ULONG status = 0;
  ULONG problem = 0;
  bool present = true;
};

// Every device of the table now, in SetupAPI order.
std::vector<Device> Snapshot();
std::optional<Device> Find(DEVINST devInst);

void SetOverride(const std::string& instanceId, std::optional<ULONG> capabilities, std::optional<ULONG> status,
                 std::optional<ULONG> problem);
void ClearOverrides();

std::size_t OpenSets();
std::size_t KeysOpened();
void CountKeyOpened();

}  // namespace w32::detail::devices
