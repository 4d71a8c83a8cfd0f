#include "w32/ctl/setupapi.h"

#include "../internal/setupapi_internal.h"

namespace w32::ctl::setupapi {

std::vector<MonitorDevice> Monitors() {
  std::vector<MonitorDevice> out;
  for (const auto& d : detail::devices::Snapshot()) {
    if (!(d.classGuid == GUID_DEVCLASS_MONITOR)) continue;
    out.push_back({d.devInst, d.instanceId, d.capabilities, d.status, d.problem});
  }
  return out;
}

void SetCapabilities(const std::string& instanceId, ULONG capabilities) {
  detail::devices::SetOverride(instanceId, capabilities, std::nullopt, std::nullopt);
}

void SetStatus(const std::string& instanceId, ULONG status, ULONG problem) {
  detail::devices::SetOverride(instanceId, std::nullopt, status, problem);
}

void ClearOverrides() { detail::devices::ClearOverrides(); }
void AddDevice(const Device& device) { detail::devices::AddDevice(device); }
void ClearDevices() { detail::devices::ClearDevices(); }
std::size_t OpenDeviceInfoSets() { return detail::devices::OpenSets(); }
std::size_t DeviceKeysOpened() { return detail::devices::KeysOpened(); }

}  // namespace w32::ctl::setupapi
