// The device table beyond monitors: devices of other classes with their driver service, status
// and problem, the class installer's property change, and device interfaces by class.
#include <cstring>
#include <map>
#include <mutex>

#include "internal/files_internal.h"
#include "internal/setupapi_internal.h"
#include "w32/cfgmgr.h"
#include "w32/errors.h"
#include "w32/setupapi.h"
#include "w32/sim/identity.h"
#include "w32/sim/inject.h"
#include "w32/strings.h"

namespace w32 {

namespace detail::devices {

std::optional<Device> DeviceOfSet(HDEVINFO set, const SP_DEVINFO_DATA* data);

void ApplyPropertyChange(const Device& d, DWORD function, DWORD stateChange, DWORD scope, DWORD hwProfile) {
  UpdateTable([&](nlohmann::json& j) {
    const bool afterRestart = j.value("disableNeedsRestart", false);
    j["classInstallCalls"].push_back({{"instanceId", d.instanceId},
                                      {"function", function},
                                      {"stateChange", stateChange},
                                      {"scope", scope},
                                      {"hwProfile", hwProfile},
                                      {"pending", afterRestart}});
    if (afterRestart) return;
    j["overrides"][d.instanceId]["problem"] = stateChange == DICS_DISABLE ? CM_PROB_DISABLED : 0;
  });
}

}  // namespace detail::devices

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::string Upcase8(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Params {
  std::mutex mutex;
  std::map<std::pair<std::uintptr_t, DEVINST>, SP_PROPCHANGE_PARAMS> byDevice;
};

Params& P() {
  static auto* p = new Params();
  return *p;
}

BOOL SetParams(HDEVINFO set, PSP_DEVINFO_DATA data, SP_CLASSINSTALL_HEADER* header, DWORD size) {
  if (auto code = sim::Injected("SetupDiSetClassInstallParams", header ? header->InstallFunction : 0u)) return Fail(*code);
  auto d = detail::devices::DeviceOfSet(set, data);
  if (!d) return FALSE;
  if (!header || header->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (header->InstallFunction != DIF_PROPERTYCHANGE || size != sizeof(SP_PROPCHANGE_PARAMS))
    return Fail(ERROR_INVALID_PARAMETER);
  SP_PROPCHANGE_PARAMS p;
  std::memcpy(&p, header, sizeof p);
  if ((p.StateChange != DICS_ENABLE && p.StateChange != DICS_DISABLE) ||
      (p.Scope != DICS_FLAG_GLOBAL && p.Scope != DICS_FLAG_CONFIGSPECIFIC))
    return Fail(ERROR_INVALID_FLAGS);
  std::lock_guard<std::mutex> g(P().mutex);
  P().byDevice[{reinterpret_cast<std::uintptr_t>(set), d->devInst}] = p;
  return TRUE;
}

}  // namespace

BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   SP_CLASSINSTALL_HEADER* ClassInstallParams, DWORD ClassInstallParamsSize) {
  return SetParams(DeviceInfoSet, DeviceInfoData, ClassInstallParams, ClassInstallParamsSize);
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   SP_CLASSINSTALL_HEADER* ClassInstallParams, DWORD ClassInstallParamsSize) {
  return SetParams(DeviceInfoSet, DeviceInfoData, ClassInstallParams, ClassInstallParamsSize);
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  if (auto code = sim::Injected("SetupDiCallClassInstaller", InstallFunction)) return Fail(*code);
  auto d = detail::devices::DeviceOfSet(DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  if (InstallFunction != DIF_PROPERTYCHANGE) return Fail(ERROR_DI_DO_DEFAULT);
  SP_PROPCHANGE_PARAMS p;
  {
    std::lock_guard<std::mutex> g(P().mutex);
    auto it = P().byDevice.find({reinterpret_cast<std::uintptr_t>(DeviceInfoSet), d->devInst});
    if (it == P().byDevice.end()) return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
    p = it->second;
  }
  if (!sim::CurrentTokenIsElevatedOrSystem()) return Fail(ERROR_ACCESS_DENIED);
  detail::devices::ApplyPropertyChange(*d, InstallFunction, p.StateChange, p.Scope, p.HwProfile);
  return TRUE;
}

namespace {

// The interface links of a class, as one NUL-separated list ended by an empty entry.
std::optional<std::u16string> InterfaceList(const GUID* guid, ULONG flags, CONFIGRET& cr) {
  if (!guid) {
    cr = CR_INVALID_POINTER;
    return std::nullopt;
  }
  if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) {
    cr = CR_INVALID_FLAG;
    return std::nullopt;
  }
  const std::string wanted = Upcase8(detail::GuidText(*guid));
  std::u16string list;
  for (const auto& e : detail::devices::ReadTable().value("interfaces", nlohmann::json::array())) {
    if (Upcase8(e.value("guid", "")) != wanted) continue;
    if (!(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) && !e.value("present", true)) continue;
    list += ToUtf16Lenient(e.value("link", ""));
    list += u'\0';
  }
  list += u'\0';
  cr = CR_SUCCESS;
  return list;
}

}  // namespace

CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* pulLen, const GUID* InterfaceClassGuid, LPCWSTR, ULONG ulFlags) {
  if (auto code = sim::Injected("CM_Get_Device_Interface_List_SizeW")) return static_cast<CONFIGRET>(*code);
  if (!pulLen) return CR_INVALID_POINTER;
  CONFIGRET cr = CR_SUCCESS;
  auto list = InterfaceList(InterfaceClassGuid, ulFlags, cr);
  if (!list) return cr;
  *pulLen = static_cast<ULONG>(list->size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(const GUID* InterfaceClassGuid, LPCWSTR, LPWSTR Buffer, ULONG BufferLen,
                                        ULONG ulFlags) {
  if (auto code = sim::Injected("CM_Get_Device_Interface_ListW")) return static_cast<CONFIGRET>(*code);
  if (!Buffer) return CR_INVALID_POINTER;
  CONFIGRET cr = CR_SUCCESS;
  auto list = InterfaceList(InterfaceClassGuid, ulFlags, cr);
  if (!list) return cr;
  if (BufferLen < list->size()) return CR_BUFFER_SMALL;
  std::memcpy(Buffer, list->data(), list->size() * sizeof(char16_t));
  return CR_SUCCESS;
}

}  // namespace w32
