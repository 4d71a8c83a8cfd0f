#include "capture/vdd_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/capture_internal.h"
#include "common/text.h"
#include "displays/topology.h"
#include "kernel/plugin_state.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "virelith/support/text.h"
#include "virtual_display/driver_client.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"

using namespace w32;

namespace paneforge {

using capture_detail::FromNs;
using capture_detail::ToNs;

bool VDDevoze::SendCtlToDriver(const void* input, DWORD size) {
  vlog::info("[VDDevoze::SendCtlToDriver] SendCtlToDriver: {}", vdd::IOCTL_NOTIFY_SHARED_TEXTURE);
  std::uint8_t output[1024] = {};
  auto r = vdd::DriverIoControl(vdd::IOCTL_NOTIFY_SHARED_TEXTURE, input, size, output, sizeof output);
  if (!r.opened) {
    vlog::error("[VirelithDisplay::SendCtlToDriver] Failed to open virelith device: {}", FormatNativeError(r.error));
    return false;
  }
  if (!r.succeeded) {
    vlog::error("[VirelithDisplay::SendCtlToDriver] DeviceIoControl failed: {}", FormatNativeError(r.error));
    return false;
  }
  return true;
}

std::shared_ptr<WindowCaptureSessionBase> MultiDisplayCaptureVDD::CreateFromMonitor(std::int32_t windowId, HMONITOR,
                                                                                    ID3D11Device* device,
                                                                                    std::int32_t refreshRate) {
  vlog::info("[MultiDisplayCaptureVDD] CreateFromonitor. windowID: {}, frequency: {}", windowId, refreshRate);
  auto session = std::make_shared<MultiDisplayCaptureVDD>();
  session->windowId_ = windowId;
  session->refreshRate_ = refreshRate;
  session->live_->windowId = windowId;
  session->live_->refreshRate = refreshRate;
  session->Initialize(device);
  RegisterCaptureSession(session);
  return session;
}

void MultiDisplayCaptureVDD::Initialize(ID3D11Device* device) {
  device_ = device;
  const MonitorMap map = BuildMonitorMap();
  ComPtr<IDXGIFactory1> factory;
  if (SUCCEEDED(CreateDXGIFactory1(iid_of<IDXGIFactory1>(), reinterpret_cast<void**>(factory.GetAddressOf())))) {
    for (UINT a = 0;; ++a) {
      ComPtr<IDXGIAdapter1> adapter;
      if (factory->EnumAdapters1(a, adapter.GetAddressOf()) < 0) break;
      for (UINT o = 0;; ++o) {
        ComPtr<IDXGIOutput> output;
        if (adapter->EnumOutputs(o, output.GetAddressOf()) < 0) break;
        ComPtr<IDXGIOutput1> output1;
        if (output.As(&output1) < 0) continue;
        DXGI_OUTPUT_DESC desc{};
        if (output1->GetDesc(&desc) < 0) continue;
        const std::string deviceName = WideToUtf8(desc.DeviceName);
        auto it = map.find(deviceName);
        if (it == map.end() || it->second.monitorDeviceId.find("LNX0000") == std::string::npos) continue;
        vlog::info("[MultiDisplayCaptureVDD] Found matching display: {}, {}, {}", deviceName,
                     it->second.monitorDeviceId, RectText(desc.DesktopCoordinates));
        monitors_.push_back({desc.DesktopCoordinates, output1.Detach()});
      }
    }
  }
  vlog::info("[MultiDisplayCaptureVDD] Init size {}", monitors_.size());
  for (const auto& m : monitors_) {
    vlog::info("[MultiDisplayCaptureVDD] frame screenRect: {}", RectText(m.desktop));
    left_ = std::min(left_, m.desktop.left);
    top_ = std::min(top_, m.desktop.top);
    right_ = std::max(right_, m.desktop.right);
    bottom_ = std::max(bottom_, m.desktop.bottom);
  }
  vlog::info("[MultiDisplayCaptureVDD] screenRect: {} {} {} {}", left_, top_, right_, bottom_);
}

std::int32_t MultiDisplayCaptureVDD::Extent(std::int32_t from, std::int32_t to) const {
  if (monitors_.empty()) return 0;
  const std::int64_t extent = static_cast<std::int64_t>(to) - from;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(extent, 0, INT32_MAX));
}

MultiDisplayCaptureVDD::~MultiDisplayCaptureVDD() {
  Finalize();
  if (texture_) texture_->Release();
  for (auto& m : monitors_)
    if (m.output) m.output->Release();
}

void MultiDisplayCaptureVDD::Finalize() {
  vlog::info("MultiDisplayCaptureVDD::Finalize");
  live_->callbacks.Close();
  StopThreads();
  UnregisterCaptureSession(this);
  vlog::info("MultiDisplayCaptureVDD::Finalize done");
}

// With the stop, not with the session's last holder: a copy pass parked in the client's code at
// exit never lets the session go, and a thread that ended unjoined is leaked.
void MultiDisplayCaptureVDD::StopThreads() {
  StoppableThread republish, ticker;
  {
    std::lock_guard lk(threadsLock_);
    republish = std::move(republish_);
    ticker = std::move(ticker_);
  }
  republish.Clear();
  // Inside the client's callback it is let go, with the state it shares.
  ticker.ClearOrLetGo();
  // Only now: a ticker just starting would mark the session started again.
  live_->started = false;
}

bool MultiDisplayCaptureVDD::Announce() {
  vlog::info("[MultiDisplayCapture] send handle to driver: int 0x{:08X}, buffer value{}, totalSize {}", 0, 0,
               vdd::kNotifySharedTextureInputSize);
  std::uint8_t message[vdd::kNotifySharedTextureInputSize] = {};
  return VDDevoze::SendCtlToDriver(message, sizeof message);
}

void MultiDisplayCaptureVDD::RepublishWorker(const StopToken& stop) {
  std::int32_t attempt = 0;
  for (std::int32_t delay : kRepublishDelaysMs) {
    ++attempt;
    if (delay > 0 ? !stop.SleepFor(std::chrono::milliseconds(delay)) : stop.StopRequested()) return;
    const bool ok = Announce();
    vlog::info("[MultiDisplayCapture] Driver republish IOCTL attempt {} -> {}", attempt,
                 ok ? "ok" : "transport failure");
  }
}

bool MultiDisplayCaptureVDD::SetTargetTexture(ID3D11Texture2D* texture) {
  vlog::info("[MultiDisplayCapture] SetTargetTexture");
  std::lock_guard lk(textureLock_);
  if (!texture) {
    vlog::info("[MultiDisplayCapture] SetTargetTexture(nullptr) \u2014 releasing m_texture");
    if (texture_) texture_->Release();
    texture_ = nullptr;
    live_->hasTexture = false;
    return true;
  }
  texture->AddRef();
  if (texture_) texture_->Release();
  texture_ = texture;
  live_->hasTexture = true;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  vlog::info("[MultiDisplayCapture] Texture MiscFlags: 0x{:X}", desc.MiscFlags);
  if (!(desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE)) {
    vlog::error("[MultiDisplayCapture] Texture was not created with D3D11_RESOURCE_MISC_SHARED_NTHANDLE flag!");
    return false;
  }
  // The previous worker ends before the new one starts: two would announce side by side.
  std::lock_guard threads(threadsLock_);
  republish_.Clear();
  // A stopped session starts no thread: nothing would stop it.
  if (!live_->callbacks.IsOpen()) return true;
  republish_ = StoppableThread([this](const StopToken& stop) {
    try {
      RepublishWorker(stop);
    } catch (const std::exception& e) {
      vlog::error("[MultiDisplayCapture] republish worker: {}", e.what());
    } catch (...) {
      vlog::error("[MultiDisplayCapture] republish worker: unknown exception");
    }
  });
  return true;
}

void MultiDisplayCaptureVDD::Tick(Live& live, const StopToken& stop) {
  vlog::info("[MultiDisplayCapture] StartCapture");
  live.started = true;
  const auto period = std::chrono::milliseconds(1000 / std::max(live.refreshRate, 1));
  while (live.started.load() && !stop.StopRequested()) {
    // The callback may stop this session and let it go: only the shared state is read afterwards.
    if (live.hasTexture.load() && !live.paused.load()) live.callbacks.Raise(GetClientCallbacks().frameCaptured, live.windowId);
    if (!stop.SleepFor(period)) return;
  }
}

void MultiDisplayCaptureVDD::StartCapture(bool) {
  Announce();
  // The previous ticker ends before the new one starts: two would raise frame-captured together.
  // One inside the client's callback is let go and raises nothing more.
  std::lock_guard threads(threadsLock_);
  ticker_.ClearOrLetGo();
  if (!live_->callbacks.IsOpen()) return;
  ticker_ = StoppableThread([live = live_](const StopToken& stop) {
    try {
      Tick(*live, stop);
    } catch (const std::exception& e) {
      vlog::error("[MultiDisplayCapture] ticker: {}", e.what());
    } catch (...) {
      vlog::error("[MultiDisplayCapture] ticker: unknown exception");
    }
  });
}

steady_clock::time_point MultiDisplayCaptureVDD::LastCopyTime() { return FromNs(lastCopyTime_.load()); }

FrameCopyResult MultiDisplayCaptureVDD::GetFrameAndCopyToTarget(bool) {
  // The driver already wrote the frame into the target.
  lastCopyTime_ = ToNs(steady_clock::now());
  CountCopy();
  live_->callbacks.Raise(GetClientCallbacks().frameCopied, windowId_);
  return Copied;
}

nlohmann::json MultiDisplayCaptureVDD::ToJson() {
  return {{"isNull", false}, {"type", TypeName()}, {"windowID", windowId_}, {"ID", sessionId_}};
}

}  // namespace paneforge
