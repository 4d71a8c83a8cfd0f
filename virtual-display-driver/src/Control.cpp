// The control requests of \\.\VirelithVirtualDisplay.
#include <fmt/format.h>

#include <cstring>
#include <exception>

#include "Driver.h"
#include "w32/errors.h"
#include "w32/strings.h"

using namespace w32;
namespace contract = paneforge::vdd;

namespace vdd {

namespace {

constexpr NTSTATUS kNoContext = contract::kStatusNoDeviceContext;

IndirectDeviceContext* ContextOf(WDFDEVICE device) {
  auto* w = WdfObjectGet_IndirectDeviceContextWrapper(device);
  return w ? w->pContext : nullptr;
}

NTSTATUS DepartAll(IndirectDeviceContext* ctx) {
  NTSTATUS last = STATUS_INVALID_DEVICE_REQUEST;
  for (std::size_t i = 0; i < ctx->m_Monitors.size(); ++i) {
    last = IddCxMonitorDeparture(ctx->m_Monitors[i]);
    if (NT_SUCCESS(last)) {
      vddlog(fmt::format("IddCxMonitorDeparture succeeded for monitor {}", i));
    } else {
      vddlog(fmt::format("IddCxMonitorDeparture FAILED for monitor {}, NTSTATUS: 0x{:08X}", i,
                         static_cast<std::uint32_t>(last)));
    }
  }
  return last;
}

NTSTATUS EnableMonitor(WDFDEVICE device, WDFREQUEST request, std::size_t inputLength) {
  vddlog("ENABLE_MONITOR: Received request to enable monitors");
  IndirectDeviceContext* ctx = ContextOf(device);
  if (!ctx) {
    vddlog("ENABLE_MONITOR: Invalid context, cannot enable");
    return kNoContext;
  }
  auto& s = State();
  LUID requested{};
  std::uint32_t count = 1;
  {
    std::lock_guard lk(s.mutex);
    s.targets.fill(MonitorTarget{});
  }
  vddlog(fmt::format("Reading inputBuffer {}", inputLength));
  if (inputLength < sizeof(contract::EnableMonitorRequest)) {
    vddlog(fmt::format("ENABLE_MONITOR: Buffer too small ({}), using defaults", inputLength));
  } else {
    PVOID buffer = nullptr;
    std::size_t length = 0;
    NTSTATUS st = WdfRequestRetrieveInputBuffer(request, sizeof(contract::EnableMonitorRequest), &buffer, &length);
    if (!NT_SUCCESS(st) || !buffer) {
      vddlog("Could not read inputBuffer");
    } else {
      contract::EnableMonitorRequest req;
      std::memcpy(&req, buffer, sizeof req);
      count = req.monitorCount == 0 ? 1 : std::min<std::uint32_t>(req.monitorCount, kMaxMonitors);
      requested = req.adapterLuid;
      for (std::uint32_t i = 0; i < count; ++i) {
        MonitorTarget t{req.targets[i].width, req.targets[i].height, req.targets[i].refreshRate};
        {
          std::lock_guard lk(s.mutex);
          s.targets[i] = t;
        }
        vddlog(fmt::format("ENABLE_MONITOR: monitor {} target resolution {}x{} @ {}Hz", i, t.width, t.height,
                           t.refreshRate));
      }
    }
  }
  {
    std::lock_guard lk(s.mutex);
    s.monitorCount = count;
  }
  vddlog(fmt::format("creating {} virtual displays", count));

  vddlog(fmt::format("ENABLE_MONITOR: Stopping {} previous monitors", ctx->m_Monitors.size()));
  DepartAll(ctx);
  ctx->RemoveAllProcessors();
  ctx->m_Monitors.clear();
  ctx->m_Monitors.resize(count, nullptr);
  ctx->m_Edids.clear();
  ctx->m_Edids.resize(count);

  ChangedFlags().Reset(count);
  FrameBarrier().SetExpectedCount(count);

  auto adapters = EnumerateAdapters();
  vddlog(fmt::format("Input GPU adapter {}:{}", requested.LowPart, requested.HighPart));
  for (const auto& a : adapters) {
    vddlog(fmt::format("Checking GPU adapter {} {}:{}", ToUtf8(a.description), a.desc.AdapterLuid.LowPart,
                       a.desc.AdapterLuid.HighPart));
    if (a.desc.AdapterLuid == requested) {
      vddlog(fmt::format("Setting GPU adapter to {}", ToUtf8(a.description)));
      SetSelectedAdapter(a);
      LogSelectedAdapter();
      ApplyRenderAdapter(ctx->m_Adapter);
      break;
    }
  }

  NTSTATUS status = STATUS_SUCCESS;
  for (std::uint32_t j = 0; j < count; ++j) {
    vddlog(fmt::format("creating {}", j));
    status = ctx->CreateMonitor(j);
    vddlog(fmt::format("stats {}", static_cast<std::uint32_t>(status)));
  }
  return status;
}

NTSTATUS DisableMonitor(WDFDEVICE device) {
  vddlog("DISABLE_MONITOR: Received request to disable monitors");
  IndirectDeviceContext* ctx = ContextOf(device);
  if (!ctx) {
    vddlog("DISABLE_MONITOR: Invalid context, cannot disable");
    return kNoContext;
  }
  vddlog(fmt::format("DISABLE_MONITOR: Stopping {} monitors", ctx->m_Monitors.size()));
  NTSTATUS status = DepartAll(ctx);
  ctx->m_Monitors.clear();
  {
    std::lock_guard lk(State().mutex);
    State().monitorCount = 0;
  }
  vddlog("DISABLE_MONITOR: All monitors disabled and cleared");
  return status;
}

NTSTATUS GetStatus(WDFDEVICE device, WDFREQUEST request, std::size_t outputLength) {
  vddlog("GET_STATUS: Received request");
  IndirectDeviceContext* ctx = ContextOf(device);
  if (!ctx) return kNoContext;
  if (outputLength < sizeof(contract::DriverStatus)) return STATUS_BUFFER_TOO_SMALL;
  PVOID buffer = nullptr;
  std::size_t length = 0;
  NTSTATUS st = WdfRequestRetrieveOutputBuffer(request, sizeof(contract::DriverStatus), &buffer, &length);
  if (!NT_SUCCESS(st)) return st;
  contract::DriverStatus status;
  std::memset(&status, 0, sizeof status);
  status.version = contract::kDriverStatusVersion;
  {
    std::lock_guard lk(State().mutex);
    status.monitors = State().monitorCount;
    if (status.monitors != 0) {
      status.width = State().targets[0].width;
      status.height = State().targets[0].height;
      status.refreshRate = State().targets[0].refreshRate;
    }
    status.adapterLuid = State().selectedAdapter.luid;
  }
  ctx->GetProcessorCounts(&status.swapChains, &status.textures);
  std::memcpy(buffer, &status, sizeof status);
  WdfRequestSetInformation(request, sizeof status);
  vddlog(fmt::format("GET_STATUS: monitors={}, swapchains={}, textures={}, res={}x{}@{}", status.monitors,
                     status.swapChains, status.textures, status.width, status.height, status.refreshRate));
  return STATUS_SUCCESS;
}

}  // namespace

void IoDeviceControl(WDFDEVICE device, WDFREQUEST request, std::size_t outputLength, std::size_t inputLength,
                     ULONG code) {
  if (!request) return;
  NTSTATUS status;
  try {
    if (!device) {
      status = STATUS_INVALID_DEVICE_STATE;
    } else {
      switch (code) {
        case contract::IOCTL_ENABLE_MONITOR:
          status = EnableMonitor(device, request, inputLength);
          break;
        case contract::IOCTL_DISABLE_MONITOR:
          status = DisableMonitor(device);
          break;
        case contract::IOCTL_NOTIFY_SHARED_TEXTURE:
          ChangedFlags().SetAll();
          status = STATUS_SUCCESS;
          break;
        case contract::IOCTL_GET_STATUS:
          status = GetStatus(device, request, outputLength);
          break;
        default:
          status = STATUS_INVALID_DEVICE_REQUEST;
          break;
      }
    }
  } catch (...) {
    status = contract::kStatusInternalError;
  }
  WdfRequestComplete(request, status);
}

}  // namespace vdd
