#include "desktop_state/brightness_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "displays/displays.h"
#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/com.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/strings.h"
#include "w32/wmi.h"

namespace paneforge {

namespace {

using namespace w32;

constexpr char16_t kNamespace[] = u"ROOT\\WMI";
constexpr char kLevelKey[] = "brightness";

// COM for this call's thread; released only when this call's initialisation succeeded.
class ComScope {
 public:
  ComScope() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (ok_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool ok_;
};

class Bstr {
 public:
  explicit Bstr(const char16_t* text) : b_(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  VARIANT* operator->() { return &v_; }

 private:
  VARIANT v_;
};

// A connection to ROOT\WMI with its proxy blanket; null after a failure, which is logged.
ComPtr<IWbemServices> ConnectWmi() {
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, iid_of<IWbemLocator>(),
                                reinterpret_cast<void**>(locator.GetAddressOf()));
  if (FAILED(hr)) {
    vlog::error("[BrightnessManager] Failed to create IWbemLocator (error: {})", hr);
    return nullptr;
  }
  ComPtr<IWbemServices> services;
  hr = locator->ConnectServer(Bstr(kNamespace), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              services.GetAddressOf());
  if (FAILED(hr)) {
    vlog::error("[BrightnessManager] Failed to connect to WMI (error: {})", hr);
    return nullptr;
  }
  hr = CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    vlog::error("[BrightnessManager] Failed to set proxy blanket (error: {})", hr);
    return nullptr;
  }
  return services;
}

// The first instance of a class; null when the query failed (logged) or found none.
ComPtr<IWbemClassObject> FirstInstance(IWbemServices* services, const char16_t* query, bool& queryFailed) {
  ComPtr<IEnumWbemClassObject> found;
  HRESULT hr = services->ExecQuery(Bstr(u"WQL"), Bstr(query), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, found.GetAddressOf());
  queryFailed = FAILED(hr);
  if (queryFailed) {
    vlog::error("[BrightnessManager] WMI query failed (error: {})", hr);
    return nullptr;
  }
  ComPtr<IWbemClassObject> first;
  ULONG returned = 0;
  found->Next(WBEM_INFINITE, 1, first.GetAddressOf(), &returned);
  if (returned == 0) return nullptr;
  return first;
}

std::string DescribeWbemError(HRESULT code) {
  ComPtr<IWbemStatusCodeText> texts;
  if (FAILED(CoCreateInstance(CLSID_WbemStatusCodeText, nullptr, CLSCTX_INPROC_SERVER, iid_of<IWbemStatusCodeText>(),
                              reinterpret_cast<void**>(texts.GetAddressOf()))))
    return {};
  BSTR text = nullptr;
  if (FAILED(texts->GetErrorCodeText(code, 0, 0, &text)) || !text) return {};
  std::string out = WideToUtf8(std::u16string_view(text, SysStringLen(text)));
  SysFreeString(text);
  return out;
}

constexpr const char16_t* kSkippedNames[] = {u"IDD HDR", u"Virelith", u"VIDOR", u"Dov"};

// The friendly name of the active path shown on a GDI device, or nothing.
std::u16string FriendlyNameOfGdiDevice(const std::u16string& device) {
  auto infos = GetDisplayConfigInfos(kQueryActive);
  if (!infos) return {};
  for (const auto& info : *infos)
    if (info.GdiName() == device) return info.FriendlyName();
  return {};
}

BOOL CALLBACK CollectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
  return TRUE;
}

// Whether the monitor answers DDC/CI brightness; its physical monitors are released again.
bool AnswersDdcBrightness(HMONITOR monitor) {
  DWORD count = 0;
  if (!GetNumberOfPhysicalMonitorsFromHMONITOR(monitor, &count)) {
    vlog::debug("Failed to get number of physical monitors (error: {})", GetLastError());
    return false;
  }
  if (count == 0) {
    vlog::debug("Monitor has 0 physical monitors");
    return false;
  }
  vlog::debug("Monitor has {} physical monitor(s)", count);
  std::vector<PHYSICAL_MONITOR> list(count);
  if (!GetPhysicalMonitorsFromHMONITOR(monitor, count, list.data())) {
    vlog::debug("Failed to get physical monitors from HMONITOR (error: {})", GetLastError());
    return false;
  }
  PhysicalMonitors physical(std::move(list));
  DWORD minimum = 0, current = 0, maximum = 0;
  if (!GetMonitorBrightness(physical.first(), &minimum, &current, &maximum)) {
    vlog::debug("Monitor does not support brightness control (GetMonitorBrightness failed, error: {})",
                  GetLastError());
    return false;
  }
  vlog::info("[BrightnessManager] Found monitor with brightness support - min: {}, current: {}, max: {}", minimum,
               current, maximum);
  return true;
}

}  // namespace

PhysicalMonitors::~PhysicalMonitors() {
  if (!list_.empty()) DestroyPhysicalMonitors(static_cast<DWORD>(list_.size()), list_.data());
}

std::u16string BrightnessManager::GetStateFilePath() {
  return JoinPath(GetDataFolder(), u"ScreenBrightnessState.json");
}

std::optional<std::int32_t> BrightnessManager::GetBrightnessWmi() {
  ComScope com;
  ComPtr<IWbemServices> services = ConnectWmi();
  if (!services) return std::nullopt;
  bool queryFailed = false;
  ComPtr<IWbemClassObject> panel = FirstInstance(services.Get(), u"SELECT * FROM WmiMonitorBrightness", queryFailed);
  if (queryFailed) return std::nullopt;
  if (!panel) {
    vlog::error("[BrightnessManager] No WmiMonitorBrightness instances found");
    return std::nullopt;
  }
  Variant value;
  HRESULT hr = panel->Get(u"CurrentBrightness", 0, value.get(), nullptr, nullptr);
  if (FAILED(hr)) {
    vlog::error("[BrightnessManager] Failed to get CurrentBrightness property (error: {})", hr);
    return std::nullopt;
  }
  const std::int32_t level = value->bVal;
  vlog::info("[BrightnessManager] WMI GetBrightness: {}", level);
  return level;
}

bool BrightnessManager::SetBrightnessWmi(std::uint32_t level) {
  ComScope com;
  ComPtr<IWbemServices> services = ConnectWmi();
  if (!services) return false;
  bool queryFailed = false;
  ComPtr<IWbemClassObject> panel =
      FirstInstance(services.Get(), u"SELECT * FROM WmiMonitorBrightnessMethods", queryFailed);
  if (queryFailed) return false;
  if (!panel) {
    vlog::error("[BrightnessManager] No WmiMonitorBrightnessMethods instances found");
    return false;
  }
  ComPtr<IWbemClassObject> methods;
  HRESULT hr = services->GetObject(Bstr(u"WmiMonitorBrightnessMethods"), 0, nullptr, methods.GetAddressOf(), nullptr);
  if (FAILED(hr)) {
    vlog::error("[BrightnessManager] Failed to get WmiMonitorBrightnessMethods class (error: {})", hr);
    return false;
  }
  ComPtr<IWbemClassObject> signature;
  hr = methods->GetMethod(u"WmiSetBrightness", 0, signature.GetAddressOf(), nullptr);
  if (FAILED(hr) || !signature) {
    vlog::error("[BrightnessManager] Failed to get WmiSetBrightness method (error: {})", hr);
    return false;
  }
  ComPtr<IWbemClassObject> params;
  hr = signature->SpawnInstance(0, params.GetAddressOf());
  if (FAILED(hr)) {
    vlog::error("[BrightnessManager] Failed to spawn instance (error: {})", hr);
    return false;
  }
  {
    Variant timeout;
    timeout->vt = VT_I4;
    timeout->lVal = 1;
    hr = params->Put(u"Timeout", 0, timeout.get(), 0);
    if (FAILED(hr)) {
      vlog::error("[BrightnessManager] Failed to set Timeout parameter (error: 0x{:08X})", static_cast<DWORD>(hr));
      return false;
    }
    vlog::info("[BrightnessManager] Successfully set Timeout parameter to: {}", timeout->lVal);
  }
  {
    const auto byte = static_cast<BYTE>(level & 0xFF);
    vlog::info("[BrightnessManager] Setting brightness parameter to: {} (VT_UI1/BYTE)", byte);
    Variant brightness;
    brightness->vt = VT_UI1;
    brightness->bVal = byte;
    hr = params->Put(u"Brightness", 0, brightness.get(), 0);
    if (FAILED(hr)) {
      vlog::error("[BrightnessManager] Failed to set Brightness parameter (error: 0x{:08X})", static_cast<DWORD>(hr));
      return false;
    }
    vlog::info("[BrightnessManager] Successfully set Brightness parameter to: {}", byte);
  }
  Variant path;
  hr = panel->Get(u"__PATH", 0, path.get(), nullptr, nullptr);
  if (FAILED(hr) || path->vt != VT_BSTR) {
    vlog::error("[BrightnessManager] Failed to get object path (error: {})", hr);
    return false;
  }
  vlog::info("[BrightnessManager] Executing WmiSetBrightness on path: {}",
               WideToUtf8(std::u16string_view(path->bstrVal, SysStringLen(path->bstrVal))));
  ComPtr<IWbemClassObject> out;
  hr = services->ExecMethod(path->bstrVal, Bstr(u"WmiSetBrightness"), 0, nullptr, params.Get(), out.GetAddressOf(),
                            nullptr);
  if (FAILED(hr)) {
    vlog::error("[BrightnessManager] Failed to execute WmiSetBrightness (error: 0x{:08X})", static_cast<DWORD>(hr));
    if (std::string text = DescribeWbemError(hr); !text.empty())
      vlog::error("[BrightnessManager] Error description: {}", text);
    return false;
  }
  vlog::info("[BrightnessManager] WMI SetBrightness ExecMethod succeeded: {}", level);
  if (!out) {
    vlog::info("No output parameters from WmiSetBrightness, assuming success");
    return true;
  }
  Variant result;
  if (FAILED(out->Get(u"ReturnValue", 0, result.get(), nullptr, nullptr)) || result->vt == VT_NULL ||
      result->vt == VT_EMPTY) {
    vlog::error("[BrightnessManager] Failed to get ReturnValue from WMI method output");
    return false;
  }
  const LONG code = result->vt == VT_UI1 ? result->bVal : result->lVal;
  vlog::info("[BrightnessManager] WmiSetBrightness ReturnValue: {} (0=success)", code);
  if (code != 0) {
    vlog::error("[BrightnessManager] WmiSetBrightness method returned error code: {}", code);
    return false;
  }
  return true;
}

HMONITOR BrightnessManager::FindBrightnessMonitor() {
  std::vector<HMONITOR> monitors;
  EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, reinterpret_cast<LPARAM>(&monitors));
  for (HMONITOR monitor : monitors) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) {
      vlog::debug("Failed to get monitor info");
      continue;
    }
    const std::u16string device(info.szDevice);
    vlog::info("[BrightnessManager] Testing monitor: {}", WideToUtf8(device));
    // Leaves out the virtual monitor and the glasses.
    const std::u16string friendly = FriendlyNameOfGdiDevice(device);
    if (std::any_of(std::begin(kSkippedNames), std::end(kSkippedNames),
                    [&](const char16_t* name) { return friendly.find(name) != std::u16string::npos; })) {
      vlog::info("Skipping display for brightness control: {} ({})", WideToUtf8(friendly), WideToUtf8(device));
      continue;
    }
    if (AnswersDdcBrightness(monitor)) return monitor;
  }
  vlog::warn("No monitor with brightness support found, falling back to primary monitor");
  return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
}

PhysicalMonitors BrightnessManager::GetPhysicalMonitors(HMONITOR monitor) {
  DWORD count = 0;
  if (!GetNumberOfPhysicalMonitorsFromHMONITOR(monitor, &count)) {
    vlog::error("[BrightnessManager] Failed to get number of physical monitors");
    return {};
  }
  if (count == 0) {
    vlog::error("[BrightnessManager] No physical monitors found");
    return {};
  }
  std::vector<PHYSICAL_MONITOR> list(count);
  if (!GetPhysicalMonitorsFromHMONITOR(monitor, count, list.data())) {
    vlog::error("[BrightnessManager] Failed to get physical monitors");
    return {};
  }
  return PhysicalMonitors(std::move(list));
}

bool BrightnessManager::SetBrightness(std::uint32_t level) {
  const std::uint32_t value = std::min<std::uint32_t>(level, 100);
  if (SetBrightnessWmi(value)) {
    vlog::info("[BrightnessManager] WMI SetBrightness succeeded: {}", value);
    return true;
  }
  vlog::info("[BrightnessManager] WMI not available, trying DDC/CI fallback");
  {
    PhysicalMonitors physical = GetPhysicalMonitors(FindBrightnessMonitor());
    // The level goes as it is, not scaled to the monitor's range.
    if (!physical.empty() && SetMonitorBrightness(physical.first(), value)) {
      vlog::info("[BrightnessManager] DDC/CI SetBrightness succeeded: {}", value);
      return true;
    }
  }
  vlog::warn("Both WMI and DDC/CI SetBrightness failed for value: {}", value);
  return false;
}

std::optional<std::int32_t> BrightnessManager::GetAndSetBrightness(const KeepLevel& keep) {
  constexpr std::uint32_t kDimmed = 1;
  if (auto old = GetBrightnessWmi()) {
    if (keep && !keep(*old)) return std::nullopt;
    if (SetBrightnessWmi(kDimmed)) {
      vlog::info("[BrightnessManager] WMI GetAndSetBrightness succeeded: old={}, new={}", *old, kDimmed);
      return old;
    }
    vlog::warn("WMI GetBrightness succeeded but SetBrightness failed");
  }
  vlog::info("[BrightnessManager] WMI not available, trying DDC/CI fallback");
  {
    PhysicalMonitors physical = GetPhysicalMonitors(FindBrightnessMonitor());
    DWORD minimum = 0, current = 0, maximum = 0;
    if (!physical.empty() && GetMonitorBrightness(physical.first(), &minimum, &current, &maximum)) {
      if (keep && !keep(static_cast<std::int32_t>(current))) return std::nullopt;
      if (SetMonitorBrightness(physical.first(), kDimmed)) {
        vlog::info("[BrightnessManager] DDC/CI GetAndSetBrightness succeeded: old={}, new={}", current, kDimmed);
        return static_cast<std::int32_t>(current);
      }
    }
  }
  vlog::warn("Both WMI and DDC/CI GetAndSetBrightness failed for value: {}", kDimmed);
  return std::nullopt;
}

bool BrightnessManager::WriteBrightnessState(std::uint32_t level) {
  try {
    nlohmann::json j;
    j[kLevelKey] = level;
    if (WriteTextFile(GetStateFilePath(), j.dump(4))) return true;
  } catch (const std::exception&) {
  }
  vlog::error("[BrightnessManager] Failed to write brightness data to file");
  return false;
}

std::optional<std::uint32_t> BrightnessManager::StoredBrightness() {
  const BrightnessState state = ReadBrightnessState(ReadTextFile(GetStateFilePath()));
  if (state.result != BrightnessState::Result::Ok) return std::nullopt;
  return state.level;
}

bool BrightnessManager::StateFileExists() {
  return GetFileAttributesW(GetStateFilePath().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool BrightnessManager::RestoreBrightnessFromFile() {
  const std::optional<std::string> text = TryReadTextFile(GetStateFilePath());
  if (!text) {
    vlog::error("[BrightnessManager] Failed to open brightness data file");
    return false;
  }
  const BrightnessState state = ReadBrightnessState(*text);
  switch (state.result) {
    case BrightnessState::Result::NoKey:
      vlog::error("[BrightnessManager] Brightness data does not contain brightness key");
      return false;
    case BrightnessState::Result::Invalid:
      vlog::error("[BrightnessManager] Failed to set brightness from JSON");
      return false;
    case BrightnessState::Result::Ok:
      break;
  }
  vlog::info("[BrightnessManager] Read brightness from JSON: {}", state.level);
  return SetBrightness(state.level);
}

void BrightnessManager::RemoveStateFile() { DeleteFileW(GetStateFilePath().c_str()); }

std::optional<std::uint32_t> BrightnessFromJson(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > 100 ? 100u : static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v < 0 || v > 100 ? 100u : static_cast<std::uint32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!(v >= 0.0 && v <= 100.0)) return 100u;
    return static_cast<std::uint32_t>(std::trunc(v));
  }
  return std::nullopt;
}

BrightnessState ReadBrightnessState(std::string_view text) {
  BrightnessState state;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return state;
  if (!j.is_object() || !j.contains(kLevelKey)) {
    state.result = BrightnessState::Result::NoKey;
    return state;
  }
  if (auto level = BrightnessFromJson(j[kLevelKey])) {
    state.result = BrightnessState::Result::Ok;
    state.level = *level;
  }
  return state;
}

}  // namespace paneforge
