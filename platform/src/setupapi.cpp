#include "w32/setupapi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "internal/display_world.h"
#include "internal/registry_internal.h"
#include "internal/files_internal.h"
#include "internal/setupapi_internal.h"
#include "w32/cfgmgr.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32 {
namespace detail::devices {
namespace {

// The device table of the current sim root (the root can change between tests of one process).
template <typename Fn>
auto WithTable(Fn&& fn) {
  static std::mutex mutex;
  static std::unique_ptr<sim::SharedJson>& table = *new std::unique_ptr<sim::SharedJson>;
  static std::string& tableRoot = *new std::string;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string root = sim::Root().string();
  if (!table || tableRoot != root) {
    table = std::make_unique<sim::SharedJson>("devices/table.json");
    tableRoot = root;
  }
  return fn(*table);
}

// Devices of other classes follow the monitors' instance numbers.
constexpr DEVINST kOtherDevInstBase = 0x8000;

bool BuiltIn(UINT32 tech) {
  return tech == static_cast<UINT32>(DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL) ||
         tech == static_cast<UINT32>(DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EMBEDDED) ||
         tech == static_cast<UINT32>(DISPLAYCONFIG_OUTPUT_TECHNOLOGY_UDI_EMBEDDED) ||
         tech == static_cast<UINT32>(DISPLAYCONFIG_OUTPUT_TECHNOLOGY_LVDS);
}

std::string InstanceIdOf(const sim::display::Target& t) {
  const std::string pnp = sim::display::PnpIdOf(t);
  char buf[160];
  std::snprintf(buf, sizeof buf, "DISPLAY\\%s\\5&%x&0&UID%u", pnp.empty() ? "Default_Monitor" : pnp.c_str(),
                static_cast<unsigned>(t.adapter.LowPart), static_cast<unsigned>(t.id));
  return buf;
}

struct Process {
  std::mutex mutex;
  std::size_t openSets = 0;
  std::size_t keysOpened = 0;
};

Process& P() {
  static Process* p = new Process();
  return *p;
}

}  // namespace

std::vector<Device> Snapshot() {
  sim::display::World world;
  try {
    world = sim::display::Load();
  } catch (const std::exception&) {
    return {};  // an unreadable topology: no monitors
  }
  nlohmann::json overrides = nlohmann::json::object();
  try {
    overrides = WithTable([](sim::SharedJson& t) { return t.Read(); }).value("overrides", nlohmann::json::object());
  } catch (const std::exception&) {
    // An unreadable table holds no overrides.
  }
  std::vector<Device> out;
  for (const auto& t : world.targets) {
    Device d;
    d.devInst = t.instance;
    d.classGuid = GUID_DEVCLASS_MONITOR;
    d.instanceId = InstanceIdOf(t);
    d.friendlyName = sim::display::FriendlyNameOf(t);
    {
      const auto first = d.instanceId.find('\\');
      const auto second = d.instanceId.find('\\', first + 1);
      d.hardwareIds = {"MONITOR\\" + d.instanceId.substr(first + 1, second - first - 1)};
    }
    d.description = "Generic PnP Monitor";
    d.edid = t.edid;
    d.capabilities = CM_DEVCAP_SILENTINSTALL | (BuiltIn(t.tech) ? 0 : CM_DEVCAP_REMOVABLE);
    d.status = DN_DRIVER_LOADED | DN_STARTED;
    d.present = t.available;
    d.service = "monitor";
    if (overrides.contains(d.instanceId)) {
      const auto& o = overrides[d.instanceId];
      d.capabilities = o.value("capabilities", d.capabilities);
      d.status = o.value("status", d.status);
      d.problem = o.value("problem", d.problem);
    }
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.devInst < b.devInst; });
  nlohmann::json others = nlohmann::json::array();
  try {
    others = WithTable([](sim::SharedJson& t) { return t.Read(); }).value("devices", nlohmann::json::array());
  } catch (const std::exception&) {
    // An unreadable table holds no other devices.
  }
  DEVINST next = kOtherDevInstBase;
  for (const auto& o : others) {
    Device d;
    d.devInst = next++;
    d.classGuid = GuidFromString(o.value("class", std::string()).c_str());
    d.instanceId = o.value("instanceId", std::string());
    d.hardwareIds = o.value("hardwareIds", std::vector<std::string>{});
    d.friendlyName = o.value("friendlyName", std::string());
    d.description = o.value("description", std::string());
    d.present = o.value("present", true);
    d.service = o.value("service", std::string());
    d.status = o.value("status", DN_DRIVER_LOADED | DN_STARTED);
    d.problem = o.value("problem", 0u);
    if (overrides.contains(d.instanceId)) {
      const auto& over = overrides[d.instanceId];
      d.status = over.value("status", d.status);
      d.problem = over.value("problem", d.problem);
    }
    out.push_back(std::move(d));
  }
  return out;
}

void AddDevice(const sim::setupapi::Device& device) {
  WithTable([&](sim::SharedJson& t) {
    t.Update([&](nlohmann::json& j) {
      nlohmann::json list = j.value("devices", nlohmann::json::array());
      nlohmann::json entry = {{"class", detail::GuidText(device.classGuid)},
                              {"instanceId", device.instanceId},
                              {"hardwareIds", device.hardwareIds},
                              {"friendlyName", device.friendlyName},
                              {"description", device.description},
                              {"service", device.service},
                              {"status", device.status},
                              {"problem", device.problem},
                              {"present", device.present}};
      bool replaced = false;
      for (auto& e : list) {
        if (e.value("instanceId", std::string()) == device.instanceId) {
          e = entry;
          replaced = true;
        }
      }
      if (!replaced) list.push_back(entry);
      j["devices"] = list;
    });
    return 0;
  });
}

void ClearDevices() {
  WithTable([](sim::SharedJson& t) {
    t.Update([](nlohmann::json& j) { j["devices"] = nlohmann::json::array(); });
    return 0;
  });
}

// A device's registry property as SetupAPI and CfgMgr return it; nothing when it is absent.
std::optional<std::pair<DWORD, std::vector<BYTE>>> Property(const Device& d, ULONG spdrp) {
  std::vector<BYTE> data;
  auto text = [&](const std::string& s) {
    data.assign(s.begin(), s.end());
    data.push_back(0);
    return std::make_pair(static_cast<DWORD>(REG_SZ), data);
  };
  switch (spdrp) {
    case SPDRP_CAPABILITIES:
      data.resize(sizeof(ULONG));
      std::memcpy(data.data(), &d.capabilities, sizeof(ULONG));
      return std::make_pair(static_cast<DWORD>(REG_DWORD), data);
    case SPDRP_DEVICEDESC:
      if (d.description.empty()) return std::nullopt;
      return text(d.description);
    case SPDRP_FRIENDLYNAME:
      if (d.friendlyName.empty()) return std::nullopt;
      return text(d.friendlyName);
    case SPDRP_SERVICE:
      if (d.service.empty()) return std::nullopt;
      return text(d.service);
    case SPDRP_HARDWAREID:
      if (d.hardwareIds.empty()) return std::nullopt;
      for (const auto& id : d.hardwareIds) {
        data.insert(data.end(), id.begin(), id.end());
        data.push_back(0);
      }
      data.push_back(0);
      return std::make_pair(static_cast<DWORD>(REG_MULTI_SZ), data);
    default: return std::nullopt;
  }
}

std::optional<Device> Find(DEVINST devInst) {
  for (auto& d : Snapshot()) {
    if (d.devInst == devInst) return d;
  }
  return std::nullopt;
}

void SetOverride(const std::string& instanceId, std::optional<ULONG> capabilities, std::optional<ULONG> status,
                 std::optional<ULONG> problem) {
  WithTable([&](sim::SharedJson& t) {
    t.Update([&](nlohmann::json& j) {
      auto& o = j["overrides"][instanceId];
      if (capabilities) o["capabilities"] = *capabilities;
      if (status) o["status"] = *status;
      if (problem) o["problem"] = *problem;
    });
    return 0;
  });
}

void UpdateTable(const std::function<void(nlohmann::json&)>& fn) {
  WithTable([&](sim::SharedJson& t) {
    t.Update(fn);
    return 0;
  });
}

nlohmann::json ReadTable() {
  return WithTable([](sim::SharedJson& t) { return t.Read(); });
}

void ClearOverrides() {
  WithTable([](sim::SharedJson& t) {
    t.Update([](nlohmann::json& j) { j["overrides"] = nlohmann::json::object(); });
    return 0;
  });
}

std::size_t OpenSets() {
  std::lock_guard<std::mutex> lock(P().mutex);
  return P().openSets;
}

std::size_t KeysOpened() {
  std::lock_guard<std::mutex> lock(P().mutex);
  return P().keysOpened;
}

void CountKeyOpened() {
  std::lock_guard<std::mutex> lock(P().mutex);
  ++P().keysOpened;
}

}  // namespace detail::devices

namespace {

// A device information set: the devices as they were when the set was made.
struct InfoSet {
  std::vector<detail::devices::Device> devices;
};

struct Sets {
  std::mutex mutex;
  std::map<std::uintptr_t, InfoSet> sets;
  std::uintptr_t next = 0x5E7000;
};

Sets& S() {
  static Sets* s = new Sets();
  return *s;
}

InfoSet* LookupLocked(HDEVINFO h) {
  auto it = S().sets.find(reinterpret_cast<std::uintptr_t>(h));
  return it == S().sets.end() ? nullptr : &it->second;
}

HDEVINFO GetClassDevs(const GUID* classGuid, const std::string& enumerator, DWORD flags, HDEVINFO existing,
                      bool remoteMachine) {
  if (remoteMachine || existing != nullptr) {
    SetLastError(remoteMachine ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return INVALID_HDEVINFO;
  }
  if ((flags & DIGCF_DEVICEINTERFACE) != 0 || (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HDEVINFO;
  }
  InfoSet set;
  for (auto& d : detail::devices::Snapshot()) {
    if ((flags & DIGCF_PRESENT) && !d.present) continue;
    if ((flags & DIGCF_ALLCLASSES) == 0 && !(d.classGuid == *classGuid)) continue;
    if (!enumerator.empty() && d.instanceId.compare(0, enumerator.size() + 1, enumerator + "\\") != 0) continue;
    set.devices.push_back(std::move(d));
  }
  auto& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::uintptr_t id = s.next;
  s.next += 4;
  s.sets.emplace(id, std::move(set));
  {
    std::lock_guard<std::mutex> p(detail::devices::P().mutex);
    ++detail::devices::P().openSets;
  }
  return reinterpret_cast<HDEVINFO>(id);
}

}  // namespace

namespace detail::devices {
// Exposed for the device-key part of SetupAPI.
std::optional<Device> DeviceOfSet(HDEVINFO set, const SP_DEVINFO_DATA* data);
}  // namespace detail::devices

HDEVINFO SetupDiGetClassDevsExA(const GUID* ClassGuid, LPCSTR Enumerator, HWND, DWORD Flags, HDEVINFO DeviceInfoSet,
                                LPCSTR MachineName, void*) {
  if (auto code = sim::Injected("SetupDiGetClassDevsExA", Flags)) {
    SetLastError(*code);
    return INVALID_HDEVINFO;
  }
  return GetClassDevs(ClassGuid, Enumerator ? Enumerator : "", Flags, DeviceInfoSet,
                      MachineName != nullptr && *MachineName != '\0');
}

HDEVINFO SetupDiGetClassDevsExW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND, DWORD Flags, HDEVINFO DeviceInfoSet,
                                LPCWSTR MachineName, void*) {
  if (auto code = sim::Injected("SetupDiGetClassDevsExW", Flags)) {
    SetLastError(*code);
    return INVALID_HDEVINFO;
  }
  return GetClassDevs(ClassGuid, Enumerator ? ToUtf8(Enumerator) : std::string(), Flags, DeviceInfoSet,
                      MachineName != nullptr && *MachineName != u'\0');
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags) {
  return SetupDiGetClassDevsExA(ClassGuid, Enumerator, hwndParent, Flags, nullptr, nullptr, nullptr);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
  if (auto code = sim::Injected("SetupDiEnumDeviceInfo", MemberIndex)) {
    SetLastError(*code);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  InfoSet* set = LookupLocked(DeviceInfoSet);
  if (set == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (MemberIndex >= set->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  const auto& d = set->devices[MemberIndex];
  DeviceInfoData->ClassGuid = d.classGuid;
  DeviceInfoData->DevInst = d.devInst;
  DeviceInfoData->Reserved = MemberIndex + 1;
  return TRUE;
}

std::optional<detail::devices::Device> detail::devices::DeviceOfSet(HDEVINFO DeviceInfoSet,
                                                                   const SP_DEVINFO_DATA* data) {
  std::lock_guard<std::mutex> lock(S().mutex);
  InfoSet* set = LookupLocked(DeviceInfoSet);
  if (set == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return std::nullopt;
  }
  for (const auto& d : set->devices) {
    if (d.devInst == data->DevInst) return d;
  }
  SetLastError(ERROR_NO_SUCH_DEVINST);
  return std::nullopt;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, DWORD* RequiredSize) {
  if (auto code = sim::Injected("SetupDiGetDeviceInstanceIdA")) {
    SetLastError(*code);
    return FALSE;
  }
  auto d = detail::devices::DeviceOfSet(DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  const DWORD needed = static_cast<DWORD>(d->instanceId.size() + 1);
  if (RequiredSize) *RequiredSize = needed;
  if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(DeviceInstanceId, d->instanceId.c_str(), needed);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       DWORD* PropertyRegDataType, BYTE* PropertyBuffer, DWORD PropertyBufferSize,
                                       DWORD* RequiredSize) {
  if (auto code = sim::Injected("SetupDiGetDeviceRegistryPropertyA", Property)) {
    SetLastError(*code);
    return FALSE;
  }
  auto d = detail::devices::DeviceOfSet(DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  const auto property = detail::devices::Property(*d, Property);
  if (!property) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(property->second.size());
  if (RequiredSize) *RequiredSize = needed;
  if (PropertyRegDataType) *PropertyRegDataType = property->first;
  if (PropertyBuffer == nullptr || PropertyBufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(PropertyBuffer, property->second.data(), needed);
  return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired) {
  if (auto code = sim::Injected("SetupDiOpenDevRegKey", KeyType)) {
    SetLastError(*code);
    return INVALID_HKEY_VALUE;
  }
  if ((Scope != DICS_FLAG_GLOBAL && Scope != DICS_FLAG_CONFIGSPECIFIC) ||
      (KeyType != DIREG_DEV && KeyType != DIREG_DRV)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HKEY_VALUE;
  }
  auto d = detail::devices::DeviceOfSet(DeviceInfoSet, DeviceInfoData);
  if (!d) return INVALID_HKEY_VALUE;
  std::string path;
  if (KeyType == DIREG_DEV) {
    path = "SYSTEM\\CurrentControlSet\\Enum\\" + d->instanceId + "\\Device Parameters";
    // The hardware key mirrors the monitor's EDID as the topology holds it now.
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (BYTE b : d->edid) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    nlohmann::ordered_json seed;
    seed[path] = nlohmann::ordered_json::object();
    if (!d->edid.empty()) seed[path]["EDID"] = {{"type", REG_BINARY}, {"hex", hex}};
    try {
      detail::SeedHive("HKLM", seed);
    } catch (const std::exception&) {
      SetLastError(ERROR_KEY_DOES_NOT_EXIST);
      return INVALID_HKEY_VALUE;
    }
  } else {
    char inst[16];
    std::snprintf(inst, sizeof inst, "%04u", static_cast<unsigned>(d->devInst));
    path = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\" +
           std::string(inst);
  }
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
  if (status != ERROR_SUCCESS) {
    SetLastError(status == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DOES_NOT_EXIST : static_cast<DWORD>(status));
    return INVALID_HKEY_VALUE;
  }
  detail::devices::CountKeyOpened();
  return key;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  auto& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sets.erase(reinterpret_cast<std::uintptr_t>(DeviceInfoSet)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> p(detail::devices::P().mutex);
  --detail::devices::P().openSets;
  return TRUE;
}

// ---- CfgMgr ----

CONFIGRET CM_Get_DevNode_Status(ULONG* pulStatus, ULONG* pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags) {
  if (auto code = sim::Injected("CM_Get_DevNode_Status", dnDevInst)) return static_cast<CONFIGRET>(*code);
  if (pulStatus == nullptr || pulProblemNumber == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  auto d = detail::devices::Find(dnDevInst);
  if (!d) return CR_INVALID_DEVNODE;
  if (!d->present) return CR_NO_SUCH_DEVNODE;
  *pulStatus = d->status | (d->problem ? DN_HAS_PROBLEM : 0);
  *pulProblemNumber = d->problem;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, ULONG* pulRegDataType, void* Buffer,
                                            ULONG* pulLength, ULONG ulFlags) {
  if (auto code = sim::Injected("CM_Get_DevNode_Registry_PropertyA", dnDevInst, ulProperty)) {
    return static_cast<CONFIGRET>(*code);
  }
  if (pulLength == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  auto d = detail::devices::Find(dnDevInst);
  if (!d) return CR_INVALID_DEVNODE;
  // CfgMgr's property numbers are SetupAPI's plus one.
  const auto property = ulProperty == 0 ? std::nullopt : detail::devices::Property(*d, ulProperty - 1);
  if (!property) return CR_NO_SUCH_VALUE;
  const DWORD type = property->first;
  const std::vector<BYTE>& data = property->second;
  if (pulRegDataType) *pulRegDataType = type;
  if (Buffer == nullptr || *pulLength < data.size()) {
    *pulLength = static_cast<ULONG>(data.size());
    return CR_BUFFER_SMALL;
  }
  std::memcpy(Buffer, data.data(), data.size());
  *pulLength = static_cast<ULONG>(data.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID_Size(ULONG* pulLen, DEVINST dnDevInst, ULONG ulFlags) {
  if (pulLen == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  auto d = detail::devices::Find(dnDevInst);
  if (!d) return CR_INVALID_DEVNODE;
  *pulLen = static_cast<ULONG>(d->instanceId.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, LPSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
  if (auto code = sim::Injected("CM_Get_Device_IDA", dnDevInst)) return static_cast<CONFIGRET>(*code);
  if (Buffer == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  auto d = detail::devices::Find(dnDevInst);
  if (!d) return CR_INVALID_DEVNODE;
  const std::string& id = d->instanceId;
  // Like Windows: the id without its terminator fits exactly, or the buffer is too small.
  if (BufferLen < id.size()) return CR_BUFFER_SMALL;
  std::memcpy(Buffer, id.data(), id.size());
  if (BufferLen > id.size()) Buffer[id.size()] = '\0';
  return CR_SUCCESS;
}

}  // namespace w32
