#include "w32/ctl/setupapi.h"

#include <cstdio>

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

namespace {

std::string GuidString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

}  // namespace

ULONG ProblemOf(const std::string& instanceId) {
  for (const auto& d : detail::devices::Snapshot())
    if (d.instanceId == instanceId) return d.problem;
  return 0;
}

void AddInterface(const GUID& interfaceClass, const std::string& symbolicLink, bool present) {
  detail::devices::UpdateTable([&](nlohmann::json& j) {
    j["interfaces"].push_back({{"guid", GuidString(interfaceClass)}, {"link", symbolicLink}, {"present", present}});
  });
}

void ClearInterfaces() {
  detail::devices::UpdateTable([](nlohmann::json& j) { j["interfaces"] = nlohmann::json::array(); });
}

void DisableNeedsRestart(bool needed) {
  detail::devices::UpdateTable([&](nlohmann::json& j) { j["disableNeedsRestart"] = needed; });
}

std::vector<ClassInstallCall> ClassInstallCalls() {
  std::vector<ClassInstallCall> out;
  for (const auto& c : detail::devices::ReadTable().value("classInstallCalls", nlohmann::json::array()))
    out.push_back({c.value("instanceId", ""), c.value("function", 0u), c.value("stateChange", 0u),
                   c.value("scope", 0u), c.value("hwProfile", 0u), c.value("pending", false)});
  return out;
}
void AddDevice(const Device& device) { detail::devices::AddDevice(device); }
void ClearDevices() { detail::devices::ClearDevices(); }
std::size_t OpenDeviceInfoSets() { return detail::devices::OpenSets(); }
std::size_t DeviceKeysOpened() { return detail::devices::KeysOpened(); }

}  // namespace w32::ctl::setupapi
