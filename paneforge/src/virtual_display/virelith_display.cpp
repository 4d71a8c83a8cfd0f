#include "virtual_display/virelith_display.h"

#include <cstring>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "displays/display_layout.h"
#include "displays/displays.h"
#include "displays/topology.h"
#include "virelith/support/text.h"
#include "virtual_display/driver_client.h"
#include "w32/clock.h"
#include "w32/com.h"
#include "w32/dxgi.h"
#include "w32/errors.h"
#include "w32/strings.h"

using namespace w32;

namespace paneforge {

namespace {

constexpr int kDeviceLookups = 25;
constexpr auto kDeviceLookupPause = std::chrono::milliseconds(200);
constexpr int kMaxAttempts = 6;
constexpr std::int64_t kRetryBudgetMs = 20000;
constexpr std::int64_t kTimedOutAttemptMs = 4000;
constexpr int kVirelithifyRetries = 3;

std::string Field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

void LogBufferSizes(const char* stage) {
  UINT32 paths = 0, modes = 0;
  LONG r = GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE, &paths, &modes);
  vlog::info("[VirelithDisplay::ActivateVD] {} QDC_ONLY_ACTIVE_PATHS: result={}, paths={}, modes={}", stage, r,
               paths, modes);
  paths = modes = 0;
  r = GetDisplayConfigBufferSizes(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE, &paths, &modes);
  vlog::info("[VirelithDisplay::ActivateVD] {} QDC_ALL_PATHS: result={}, paths={}, modes={}", stage, r, paths,
               modes);
}

struct StatusAnswer {
  bool available = false;
  vdd::DriverStatus status{};
};

StatusAnswer QueryDriverStatus() {
  StatusAnswer a;
  vdd::DriverStatus st;
  std::memset(&st, 0, sizeof st);
  auto r = vdd::DriverIoControl(vdd::IOCTL_GET_STATUS, nullptr, 0, &st, sizeof st);
  if (r.opened && r.succeeded && r.bytesReturned >= sizeof st && st.version == vdd::kDriverStatusVersion) {
    a.available = true;
    a.status = st;
  }
  return a;
}

}  // namespace

VirelithDisplay::VirelithDisplay(std::string deviceString, const VirtualDisplayParams& params)
    : deviceString_(std::move(deviceString)), params_(params) {
  std::memset(&enableRequest_, 0, sizeof enableRequest_);
}

std::unique_ptr<VirtualDisplayComponent> MakeVirelithDisplay(std::string deviceString, const VirtualDisplayParams& params) {
  return std::make_unique<VirelithDisplay>(std::move(deviceString), params);
}

VirelithDisplay::~VirelithDisplay() {
  StoppableThread worker, hider;
  {
    std::lock_guard lk(slotMutex_);
    worker = std::move(backgroundWorker_);
    hider = std::move(taskbarHider_);
  }
  worker.Clear();
  hider.Clear();
}

bool VirelithDisplay::Configured() const {
  std::lock_guard lk(mutex_);
  return configured_;
}
RECT VirelithDisplay::MonitorRect() const {
  std::lock_guard lk(mutex_);
  return monitorRect_;
}
DISPLAY_DEVICEA VirelithDisplay::DisplayDevice() const {
  std::lock_guard lk(mutex_);
  return displayDevice_;
}
HWND VirelithDisplay::VdTaskbar() const {
  std::lock_guard lk(mutex_);
  return vdTaskbar_;
}
vdd::EnableMonitorRequest VirelithDisplay::EnableRequest() const {
  std::lock_guard lk(mutex_);
  return enableRequest_;
}
std::string VirelithDisplay::GdiName() const {
  std::lock_guard lk(mutex_);
  return Field(displayDevice_.DeviceName, sizeof displayDevice_.DeviceName);
}

std::optional<DISPLAY_DEVICEA> VirelithDisplay::LookUpDevice() {
  auto d = GetDisplayDeviceByName(deviceString_);
  if (d) {
    std::lock_guard lk(mutex_);
    displayDevice_ = *d;
  }
  return d;
}

bool VirelithDisplay::WaitForDisplayDevice() {
  for (int i = 0; i < kDeviceLookups; ++i) {
    if (GetDisplayDeviceByName(deviceString_)) return true;
    w32::this_thread::sleep_for(kDeviceLookupPause);
  }
  return false;
}

bool VirelithDisplay::SendCtlToDriver(DWORD code, const void* input, DWORD length) {
  vlog::info("[VirelithDisplay::SendCtlToDriver] SendCtlToDriver: {}", code);
  std::uint8_t output[1024] = {};
  auto r = vdd::DriverIoControl(code, input, length, output, sizeof output);
  if (!r.opened) {
    vlog::error("[VirelithDisplay::SendCtlToDriver] Failed to open virelith device: {}", FormatNativeError(r.error));
    return false;
  }
  if (r.succeeded) {
    vlog::info("[VirelithDisplay::SendCtlToDriver] DeviceIoControl succeeded, bytesReturned={}", r.bytesReturned);
    return true;
  }
  vlog::error("[VirelithDisplay::SendCtlToDriver] DeviceIoControl failed: {}", FormatNativeError(r.error));
  return false;
}

bool VirelithDisplay::TurnItOn() {
  vlog::info("[VirelithDisplay::TurnItOn] Turning VD display on");
  auto request = EnableRequest();
  return SendCtlToDriver(vdd::IOCTL_ENABLE_MONITOR, &request, sizeof request);
}

bool VirelithDisplay::TurnItOffResult() {
  vlog::info("[VirelithDisplay::TurnItOff] Turning VD display off");
  return SendCtlToDriver(vdd::IOCTL_DISABLE_MONITOR, nullptr, 0);
}

LUID VirelithDisplay::GetLUIDForDeviceID(std::uint32_t pciDeviceId) {
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = CreateDXGIFactory1(IDXGIFactory1::kIID, reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || !factory) {
    vlog::error("GetLUIDForDeviceID: Failed to create DXGI Factory: {}", hr);
    return LUID{};
  }
  LUID found{};
  for (UINT i = 0;; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    if (factory->EnumAdapters1(i, &adapter) == DXGI_ERROR_NOT_FOUND || !adapter) break;
    DXGI_ADAPTER_DESC1 desc{};
    bool match = false;
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      vlog::debug("Checking GPU: {}, DeviceID: {:x}", WideToUtf8(desc.Description), desc.DeviceId);
      if (desc.DeviceId == pciDeviceId) {
        vlog::info("GPU Match found for DeviceID: {:x}, LUID: LowPart: {:x}, HighPart: {:x}", desc.DeviceId,
                     desc.AdapterLuid.LowPart, desc.AdapterLuid.HighPart);
        found = desc.AdapterLuid;
        match = true;
      }
    }
    adapter->Release();
    if (match) break;
  }
  factory->Release();
  return found;
}

bool VirelithDisplay::ActivateVD(std::int32_t gpuDeviceId) {
  {
    std::lock_guard lk(mutex_);
    configured_ = false;
    std::memset(&displayDevice_, 0, sizeof displayDevice_);
  }
  if (ExtendDisplays(true) != 4) vlog::warn("[VirelithDisplay::ActivateVD] Failed to extend displays");

  // The whole record goes to the driver, so it honours size, refresh rate and GPU.
  vdd::EnableMonitorRequest request;
  std::memset(&request, 0, sizeof request);
  request.monitorCount = 1;
  request.adapterLuid = GetLUIDForDeviceID(static_cast<std::uint32_t>(gpuDeviceId));
  request.targets[0] = {static_cast<std::uint32_t>(params_.width), static_cast<std::uint32_t>(params_.height),
                        static_cast<std::uint32_t>(params_.frequency)};
  {
    std::lock_guard lk(mutex_);
    enableRequest_ = request;
  }
  vlog::info("[VirelithDisplay::ActivateVD] Requesting VD with target resolution {}x{} @ {}Hz, GPU LUID={}::{}",
               params_.width, params_.height, params_.frequency, request.adapterLuid.HighPart,
               request.adapterLuid.LowPart);
  bool on = TurnItOn();
  vlog::info("[VirelithDisplay::ActivateVD] TurnItOn returned: {}", on);
  LogBufferSizes("Post-TurnItOn");
  vlog::info("[VirelithDisplay::ActivateVD] Post-TurnItOn topology: {:#x}", GetCurrentTopology());

  if (WaitForDisplayDevice()) {
    vlog::info("[VirelithDisplay::ActivateVD] Display device enumerated: {}", deviceString_);
  } else {
    vlog::warn(
        "[VirelithDisplay::ActivateVD] Timed out waiting for display device to be enumerated: {} - proceeding anyway",
        deviceString_);
    for (DWORD i = 0;; ++i) {
      DISPLAY_DEVICEA d{};
      d.cb = sizeof d;
      if (!EnumDisplayDevicesA(nullptr, i, &d, 0)) break;
      vlog::warn("[VirelithDisplay::ActivateVD] DeviceName: {}, DeviceString: {}, StateFlags: 0x{:x}",
                   Field(d.DeviceName, sizeof d.DeviceName), Field(d.DeviceString, sizeof d.DeviceString),
                   d.StateFlags);
    }
  }
  LogBufferSizes("Pre-ActivateDisplay");

  static constexpr std::int64_t kDelays[kMaxAttempts + 1] = {0, 0, 500, 1000, 2000, 4000, 8000};
  const auto start = w32::steady_clock::now();
  int timedOut = 0;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    if (n >= 2) {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(w32::steady_clock::now() - start).count();
      if (elapsed + kDelays[n] >= kRetryBudgetMs) {
        vlog::error("[VirelithDisplay::ActivateVD] Retry budget exhausted after {} attempts, giving up", n - 1);
        break;
      }
      w32::this_thread::sleep_for(std::chrono::milliseconds(kDelays[n]));
    }
    auto t0 = w32::steady_clock::now();
    bool ok = ActivateDisplay();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(w32::steady_clock::now() - t0).count();
    if (ok) return true;
    vlog::error("[VirelithDisplay::ActivateVD] ActivateDisplay failed (attempt {}/{}, took {}ms)", n, kMaxAttempts,
                  took);
    timedOut = took >= kTimedOutAttemptMs ? timedOut + 1 : 0;
    if (timedOut >= 2) {
      vlog::error(
          "[VirelithDisplay::ActivateVD] Display lookup timed out {} times in a row - Windows is not publishing the "
          "VD monitor (possible wedged PnP device-event queue; a reboot is usually required). Giving up early.",
          timedOut);
      break;
    }
  }
  vlog::error("[VirelithDisplay::ActivateVD] Failed to activate display");
  return false;
}

bool VirelithDisplay::ActivateDisplay() {
  auto before = GetActivePathsAndModesJson();
  auto device = LookUpDevice();
  if (!device) {
    vlog::error("[VirelithDisplay::ActivateDisplay] Failed to find device config ({})", deviceString_);
    return false;
  }
  vlog::info("[VirelithDisplay::ActivateDisplay] Activating display {}", deviceString_);
  PathIdentifier id;
  if (ToggleDeviceActivation(std::u16string(kVirtualDisplayFriendlyName), *device, true, &id, params_.frequency)) {
    {
      std::lock_guard lk(mutex_);
      adapterId_ = id.adapterId;
      sourceId_ = id.sourceId;
    }
    auto infos = GetDisplayConfigInfos(kQueryActive);
    if (!infos) {
      vlog::warn("[VirelithDisplay::ActivateDisplay] Failed to retrieve displays configuration information");
    } else {
      try {
        auto dump = JsonLine(DisplayConfigInfosToJson(*infos));
        vlog::debug("[VirelithDisplay::ActivateDisplay] JSON[DisplayConfigInfos]{}", dump);
      } catch (...) {
        vlog::warn("[VirelithDisplay::ActivateDisplay] Retrieving dump of display configurations failed");
      }
    }
    vlog::info("[VirelithDisplay::ActivateDisplay] Path identifier: adapterId: {}::{}, id: {}", id.adapterId.HighPart,
                 id.adapterId.LowPart, id.sourceId);
    return true;
  }
  vlog::error("[VirelithDisplay::ActivateDisplay] Failed to activate display {}. Currently active displays: "
                "JSON[DisplayPathsAndModes]{}",
                deviceString_, before ? JsonLine(*before) : std::string("Unable to retrieve"));
  return false;
}

bool VirelithDisplay::SetRectFromGdiName(const std::string& gdiName) {
  DISPLAYCONFIG_PATH_INFO path{};
  DISPLAYCONFIG_MODE_INFO source{}, target{};
  if (!GetDisplayModesByGdiName(gdiName, path, source, target)) return false;
  RECT r;
  r.left = source.sourceMode.position.x;
  r.top = source.sourceMode.position.y;
  r.right = r.left + static_cast<LONG>(source.sourceMode.width);
  r.bottom = r.top + static_cast<LONG>(source.sourceMode.height);
  std::lock_guard lk(mutex_);
  monitorRect_ = r;
  return true;
}

void VirelithDisplay::ClearTaskbarHider() {
  StoppableThread old;
  {
    std::lock_guard lk(slotMutex_);
    old = std::move(taskbarHider_);
  }
  old.Clear();
}

bool VirelithDisplay::Virelithify() {
  vlog::info("[VirelithDisplay::Virelithify] starting");
  ClearTaskbarHider();
  {
    std::lock_guard lk(mutex_);
    vdTaskbar_ = nullptr;
    glassesTaskbar_ = nullptr;
  }

  int i = 1;
  while (!ActivateDisplay()) {
    if (i > kVirelithifyRetries) {
      vlog::error("[VirelithDisplay::Virelithify] Failed to activate VD after {} retries", kVirelithifyRetries);
      return false;
    }
    auto answer = QueryDriverStatus();
    const auto& st = answer.status;
    bool healthy = answer.available && st.swapChains != 0 && st.textures != 0;
    if (healthy) {
      vlog::info("[VirelithDisplay::Virelithify] VD driver healthy (monitors={}, swapchains={}, textures={}), "
                   "skipping TurnItOn (attempt {}/{})",
                   st.monitors, st.swapChains, st.textures, i, kVirelithifyRetries);
    } else {
      vlog::warn("[VirelithDisplay::Virelithify] VD not active, re-activating (attempt {}/{}, driver status: "
                   "available={}, monitors={}, swapchains={}, textures={})",
                   i, kVirelithifyRetries, answer.available, st.monitors, st.swapChains, st.textures);
      TurnItOn();
    }
    if (WaitForDisplayDevice()) vlog::info("[VirelithDisplay::Virelithify] Display device enumerated after re-activation");
    ++i;
  }

  vlog::info("[VirelithDisplay::Virelithify] display params frequency: {}", params_.frequency);
  const std::string gdi = GdiName();
  bool atTarget = false;
  DEVMODEA mode{};
  mode.dmSize = 156;
  if (EnumDisplaySettingsA(gdi.c_str(), ENUM_CURRENT_SETTINGS, &mode)) {
    vlog::info("[VirelithDisplay::Virelithify] Current resolution: {}x{} @ {}Hz, target: {}x{} @ {}Hz",
                 mode.dmPelsWidth, mode.dmPelsHeight, mode.dmDisplayFrequency, params_.width, params_.height,
                 params_.frequency);
    if (static_cast<std::int64_t>(mode.dmPelsWidth) == params_.width &&
        static_cast<std::int64_t>(mode.dmPelsHeight) == params_.height &&
        static_cast<std::int64_t>(mode.dmDisplayFrequency) == params_.frequency) {
      vlog::info("[VirelithDisplay::Virelithify] Resolution already at target, skipping SetDisplayResolution");
      atTarget = true;
    }
  } else {
    vlog::warn("[VirelithDisplay::Virelithify] Could not query current resolution, will set resolution");
  }
  if (!atTarget) {
    if (params_.frequency != 60) {
      vlog::info("[VirelithDisplay::Virelithify] Setting display frequency to {}", params_.frequency);
      if (!SetDisplayFrequency(gdi, params_.frequency)) {
        vlog::error("[VirelithDisplay::Virelithify] Failed to set display frequency");
        return false;
      }
    }
    auto set = SetDisplayResolution(gdi, params_.width, params_.height, params_.frequency);
    if (!set || !*set)
      vlog::warn("[VirelithDisplay::Virelithify] Failed to set display resolution to {}x{} @ {}Hz; continuing with "
                   "current VD mode",
                   params_.width, params_.height, params_.frequency);
  }

  LUID adapter;
  UINT32 source;
  {
    std::lock_guard lk(mutex_);
    adapter = adapterId_;
    source = sourceId_;
  }
  if (!SetDPIScaling(adapter, source, static_cast<UINT32>(ReadWindowsScalingSetting()))) {
    vlog::error("[VirelithDisplay::Virelithify] Failed to set DPI scaling");
    return false;
  }

  vlog::info("[VirelithDisplay::Virelithify] Arranging monitors");
  bool arranged = false;
  if (auto infos = GetDisplayConfigInfos(kQueryActive); !infos) {
    vlog::error("Couldn't retrieve display configuration information");
  } else {
    DisplayLayoutManager layout(params_.arrangementFlag, false);
    auto result = layout.DetermineStartingPosition(*infos);
    if (!result.done) {
      vlog::error("An error occurred while arranging the displays");
    } else if (result.changed) {
      arranged = ApplyDisplayArrangement(*infos);
    } else {
      vlog::info("No modifications needed to be applied to the arrangment of the display(s)");
      arranged = true;
    }
  }
  if (!arranged) {
    vlog::error("[VirelithDisplay::Virelithify] Failed to arrange monitors");
    return false;
  }

  if (!SetRectFromGdiName(gdi)) {
    vlog::error("[VirelithDisplay::Virelithify] Failed to get active display path and modes ({})", gdi);
    return false;
  }
  {
    std::lock_guard lk(mutex_);
    vlog::info("[VirelithDisplay::Virelithify] monitor dimensions: left={}, top={}, right={}, bottom={}",
                 monitorRect_.left, monitorRect_.top, monitorRect_.right, monitorRect_.bottom);
    configured_ = true;
  }

  SnapshotInitiallyVisibleTaskbars();
  ShowTaskbar(false);

  StoppableThread worker([this](const StopToken&) {
    try {
      // The wallpaper object is a COM object: this thread needs its own apartment.
      HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      SetWallPaperToBlack();
      SnapWindows(false);
      if (SUCCEEDED(co)) CoUninitialize();
    } catch (const std::exception& e) {
      vlog::error("[VirelithDisplay::Virelithify] background worker failed: {}", e.what());
    } catch (...) {
      vlog::error("[VirelithDisplay::Virelithify] background worker failed");
    }
  });
  StoppableThread old;
  {
    std::lock_guard lk(slotMutex_);
    old = std::move(backgroundWorker_);
    backgroundWorker_ = std::move(worker);
  }
  old.Clear();

  vlog::info("[VirelithDisplay::Virelithify] Virelithify completed successfully");
  return true;
}

bool VirelithDisplay::Deactivate(bool force) {
  DISPLAY_DEVICEA device;
  {
    std::lock_guard lk(mutex_);
    device = displayDevice_;
  }
  if (!Configured()) {
    if (!force) {
      vlog::warn("Display was not configured");
      return false;
    }
    auto found = LookUpDevice();
    if (!found) {
      vlog::error("Failed to find device config ({})", deviceString_);
      return false;
    }
    device = *found;
  }
  ClearTaskbarHider();
  RestoreTaskbars();
  {
    std::lock_guard lk(mutex_);
    vdTaskbar_ = nullptr;
    glassesTaskbar_ = nullptr;
  }
  vlog::info("[Deactivate] Calling ToggleDeviceActivation(false) for {}/{}",
               Field(device.DeviceString, sizeof device.DeviceString), Field(device.DeviceName, sizeof device.DeviceName));
  if (ToggleDeviceActivation(std::u16string(kVirtualDisplayFriendlyName), device, false, nullptr, params_.frequency)) {
    std::lock_guard lk(mutex_);
    configured_ = false;
    return true;
  }
  vlog::error("Deactivate failed");
  return false;
}

void VirelithDisplay::Unvirelithify(bool force) {
  vlog::info("Unvirelithify entered");
  if (!Deactivate(force)) vlog::warn("Failed to detach display in unvirelithify");
  if (!SnapWindows(true)) vlog::warn("Failed to disable snap window");
}

bool VirelithDisplay::IsActive() {
  vlog::info("IsActive");
  if (!Configured()) return false;
  auto d = LookUpDevice();
  if (!d) {
    vlog::error("Failed to find device config ({})", deviceString_);
    return false;
  }
  bool active = (d->StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0;
  vlog::info("IsActive -> returning {}", active);
  return active;
}

bool VirelithDisplay::RefreshMonitorRect() {
  const std::string gdi = GdiName();
  {
    RECT r = MonitorRect();
    vlog::info("[VirelithDisplay::RefreshMonitorRect] Querying VD '{}'. Current rect: left={}, top={}, right={}, "
                 "bottom={}",
                 gdi, r.left, r.top, r.right, r.bottom);
  }
  if (SetRectFromGdiName(gdi)) {
    RECT r = MonitorRect();
    vlog::info("[VirelithDisplay::RefreshMonitorRect] New rect: left={}, top={}, right={}, bottom={}", r.left,
                 r.top, r.right, r.bottom);
    return true;
  }
  vlog::warn("[VirelithDisplay::RefreshMonitorRect] GetActiveDisplayPathAndModes failed for '{}' — rect not updated",
               gdi);
  return false;
}

nlohmann::json VirelithDisplay::ToJson() {
  nlohmann::json j = nlohmann::json::object();
  bool configured = Configured();
  j["exists"] = configured;
  j["name"] = "Virelith Virtual Display";
  bool attached = false;
  if (configured) {
    if (auto d = LookUpDevice())
      attached = (d->StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0;
    else
      vlog::error("Failed to find device config ({})", deviceString_);
  }
  j["attached"] = attached;
  j["active"] = IsActive();
  DISPLAY_DEVICEA d;
  RECT r;
  bool taskbar;
  {
    std::lock_guard lk(mutex_);
    d = displayDevice_;
    r = monitorRect_;
    taskbar = vdTaskbar_ != nullptr;
  }
  j["taskbar"] = taskbar;
  j["deviceName"] = Field(d.DeviceName, sizeof d.DeviceName);
  j["deviceString"] = Field(d.DeviceString, sizeof d.DeviceString);
  j["deviceId"] = Field(d.DeviceID, sizeof d.DeviceID);
  j["position"] = {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
  return j;
}

}  // namespace paneforge
