#include "guard.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

#include "w32/cfgmgr.h"
#include "w32/errors.h"
#include "w32/registry.h"
#include "w32/strings.h"

using namespace w32;

namespace vigilor {

namespace {

std::mutex& GuardMutex() {
  static std::mutex m;
  return m;
}

// Only a REG_DWORD 0 switches the guard off.
bool DisabledByPolicy() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Quorvane\\Virelith", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD value = 1;
  DWORD size = sizeof value;
  const LSTATUS r = RegQueryValueExW(key, u"IntelUsbAudioOffloadFixEnabled", nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 0;
}

bool IsDisabled(DEVINST devInst) {
  ULONG status = 0;
  ULONG problem = 0;
  return CM_Get_DevNode_Status(&status, &problem, devInst, 0) == CR_SUCCESS && (status & DN_HAS_PROBLEM) &&
         problem == CM_PROB_DISABLED;
}

std::string LabelOf(HDEVINFO set, SP_DEVINFO_DATA* data) {
  char id[200] = {};
  if (!SetupDiGetDeviceInstanceIdA(set, data, id, sizeof id, nullptr)) return "<unknown>";
  return id;
}

bool IsTarget(HDEVINFO set, SP_DEVINFO_DATA* data) {
  BYTE service[256] = {};
  if (!SetupDiGetDeviceRegistryPropertyA(set, data, SPDRP_SERVICE, nullptr, service, sizeof service - 1, nullptr))
    return false;
  const std::string text(reinterpret_cast<const char*>(service));
  return EqualsIgnoreCase(ToUtf16Lenient(text), u"IntcUSB");
}

}  // namespace

bool IntcUsbGuardGlassesPresent() {
  ULONG length = 0;
  if (CM_Get_Device_Interface_List_SizeW(&length, &GUID_DEVINTERFACE_USB_DEVICE, nullptr,
                                         CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
    return true;
  if (length < 2) return false;
  std::vector<char16_t> list(length);
  if (CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, list.data(), length,
                                    CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
    return true;
  for (std::size_t at = 0; at < list.size() && list[at] != u'\0';) {
    std::u16string path(list.data() + at);
    at += path.size() + 1;
    for (auto& c : path)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (path.find(u"vid_3318") != std::u16string::npos) return true;
  }
  return false;
}

bool IntcUsbGuardDisableDevice(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData, const std::string& label) {
  SP_PROPCHANGE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = DICS_DISABLE;
  params.Scope = DICS_FLAG_GLOBAL;
  params.HwProfile = 0;
  if (!SetupDiSetClassInstallParamsW(deviceInfoSet, deviceInfoData, &params.ClassInstallHeader, sizeof params)) {
    spdlog::error("[IntcUsbGuard] SetupDiSetClassInstallParams failed for {}: {}", label, GetLastError());
    return false;
  }
  if (!SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, deviceInfoSet, deviceInfoData)) {
    spdlog::error("[IntcUsbGuard] SetupDiCallClassInstaller failed for {}: {}", label, GetLastError());
    return false;
  }
  if (IsDisabled(deviceInfoData->DevInst))
    spdlog::info("[IntcUsbGuard] disabled IntcUSB device {}", label);
  else
    spdlog::warn("[IntcUsbGuard] IntcUSB device {} disable persisted but not yet active (reboot may be required)",
                 label);
  return true;
}

void IntcUsbGuard(bool force) {
  std::lock_guard<std::mutex> lock(GuardMutex());
  if (DisabledByPolicy()) {
    spdlog::debug("[IntcUsbGuard] disabled by IT policy (IntelUsbAudioOffloadFixEnabled=0), leaving device untouched");
    return;
  }
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "INTELAUDIO", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (set == INVALID_HDEVINFO) {
    spdlog::debug("[IntcUsbGuard] SetupDiGetClassDevs failed: {}", GetLastError());
    return;
  }
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) {
    if (!IsTarget(set, &data) || IsDisabled(data.DevInst)) continue;
    const std::string label = LabelOf(set, &data);
    if (force || !IntcUsbGuardGlassesPresent()) {
      spdlog::info("[IntcUsbGuard] IntcUSB device {} is enabled; disabling", label);
      IntcUsbGuardDisableDevice(set, &data, label);
    } else {
      spdlog::debug("[IntcUsbGuard] IntcUSB device {} enabled but glasses present; deferring disable", label);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace vigilor
