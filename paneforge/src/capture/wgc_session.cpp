#include "capture/wgc_session.h"

#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/capture_internal.h"
#include "capture/null_session.h"
#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/strings.h"

using namespace w32;
using namespace w32::wgc;

namespace paneforge {

using capture_detail::FromNs;
using capture_detail::ToNs;

namespace {

std::atomic<std::int64_t> g_copyCallCount{0};

std::mutex g_interopLock;
ComPtr<IGraphicsCaptureItemInterop>& g_interop = *new ComPtr<IGraphicsCaptureItemInterop>;

ComPtr<IGraphicsCaptureItemInterop> ItemInterop() {
  std::lock_guard lk(g_interopLock);
  if (!g_interop) {
    HRESULT hr = GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem",
                                      iid_of<IGraphicsCaptureItemInterop>(),
                                      reinterpret_cast<void**>(g_interop.GetAddressOf()));
    if (hr < 0) throw hresult_error(hr, u"the capture item's activation factory is not available");
  }
  return g_interop;
}

constexpr auto kFormat = DirectXPixelFormat::B8G8R8A8UIntNormalized;

}  // namespace

bool GuardedFrameworkCall(const char* name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const hresult_error& e) {
    vlog::error("{} threw an WinRT exception: {} {} ", name, e.code(), ToUtf8(e.message()));
  } catch (const std::exception& e) {
    vlog::error("{} threw an std exception: {}", name, e.what());
  } catch (...) {
    vlog::error("{} threw an unknown exception.", name);
  }
  return false;
}

GraphicsCaptureItem WindowCaptureSessionWGC::CreateCaptureItemForWindow(HWND hwnd) {
  GraphicsCaptureItem item;
  GuardedFrameworkCall("WindowCaptureSessionWGC::CreateCaptureItemForWindow", [&] {
    auto interop = ItemInterop();
    HRESULT hr = interop->CreateForWindow(hwnd, &item);
    vlog::info("CreateCaptureItemForWindow: hwnd = {}, result = {}", fmt::ptr(hwnd), hr);
    if (hr < 0) item = nullptr;
  });
  return item;
}

GraphicsCaptureItem WindowCaptureSessionWGC::CreateCaptureItemForMonitor(HMONITOR monitor) {
  GraphicsCaptureItem item;
  GuardedFrameworkCall("WindowCaptureSessionWGC::CreateCaptureItemForMonitor", [&] {
    auto interop = ItemInterop();
    HRESULT hr = interop->CreateForMonitor(monitor, &item);
    vlog::info("CreateCaptureItemForMonitor hr = {}", hr);
    if (hr < 0) item = nullptr;
  });
  return item;
}

namespace {

std::shared_ptr<WindowCaptureSessionBase> MakeSession(std::int32_t windowId, const GraphicsCaptureItem& item,
                                                      ID3D11Device* device, const char* name) {
  if (!item) return WindowCaptureSessionNull::Create(windowId);
  auto session = std::make_shared<WindowCaptureSessionWGC>();
  if (!GuardedFrameworkCall(name, [&] { session->Initialize(windowId, item, device); }))
    return WindowCaptureSessionNull::Create(windowId);
  RegisterCaptureSession(session);
  return session;
}

}  // namespace

std::shared_ptr<WindowCaptureSessionBase> WindowCaptureSessionWGC::CreateFromWindow(std::int32_t windowId, HWND hwnd,
                                                                                   ID3D11Device* device) {
  return MakeSession(windowId, CreateCaptureItemForWindow(hwnd), device, "WindowCaptureSessionWGC::CreateFromWindow");
}

std::shared_ptr<WindowCaptureSessionBase> WindowCaptureSessionWGC::CreateFromMonitor(std::int32_t windowId,
                                                                                    HMONITOR monitor,
                                                                                    ID3D11Device* device) {
  vlog::info("[WindowCaptureSessionWGC] CreateFromonitor");
  return MakeSession(windowId, CreateCaptureItemForMonitor(monitor), device,
                     "WindowCaptureSessionWGC::CreateFromMonitor");
}

void WindowCaptureSessionWGC::Initialize(std::int32_t windowId, const GraphicsCaptureItem& item, ID3D11Device* device) {
  sessionId_ = GenerateCaptureSessionId();
  windowId_ = windowId;
  vlog::debug("WindowCaptureSessionWGC::Initialize {}_{}", windowId_, sessionId_);
  item_ = item;
  device_ = device;

  if (!device) {
    vlog::error("WindowCaptureSessionWGC: ID3D11DeviceToDirectDevice device is nullptr");
  } else {
    ComPtr<IDXGIDevice> dxgi;
    if (device->QueryInterface(iid_of<IDXGIDevice>(), reinterpret_cast<void**>(dxgi.GetAddressOf())) >= 0 && dxgi) {
      HRESULT hr = CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), &d3dDevice_);
      if (hr < 0) d3dDevice_ = IDirect3DDevice();
    }
  }
  if (!d3dDevice_) {
    vlog::error("WindowCaptureSessionWGC::Initialize: m_d3dDevice is nullptr");
    throw std::runtime_error("no capture device");
  }

  const SizeInt32 size = item_.Size();
  framePool_ = Direct3D11CaptureFramePool::CreateFreeThreaded(d3dDevice_, kFormat, 1, size);
  session_ = framePool_.CreateCaptureSession(item_);
  session_.IsCursorCaptureEnabled(true);
  session_.IsBorderRequired(true);
  lastWidth_ = size.Width;
  lastHeight_ = size.Height;
  std::weak_ptr<WindowCaptureSessionBase> weak = weak_from_this();
  frameArrivedToken_ = framePool_.FrameArrived([weak](const Direct3D11CaptureFramePool& pool) {
    if (auto self = weak.lock()) static_cast<WindowCaptureSessionWGC*>(self.get())->OnFrameArrived(pool);
  });
  vlog::debug("WindowCaptureSessionWGC: Initialize is done {}_{}", windowId_, sessionId_);
}

void WindowCaptureSessionWGC::OnFrameArrived(const Direct3D11CaptureFramePool&) {
  try {
    vlog::trace("WindowCaptureSessionWGC::OnFrameArrived {}_{}", windowId_, sessionId_);
    hasFrame_ = true;
    lastFrameTime_ = ToNs(w32::steady_clock::now());
    CountCapture();
    callbacks_.Raise(GetClientCallbacks().frameCaptured, windowId_);
  } catch (const std::exception& e) {
    vlog::error("WindowCaptureSessionWGC::OnFrameArrived: exception: {}", e.what());
  } catch (...) {
    vlog::error("WindowCaptureSessionWGC::OnFrameArrived: unknown exception");
  }
}

FrameCopyResult WindowCaptureSessionWGC::GetFrameAndCopyToTarget(bool force) {
  const std::int64_t callCount = ++g_copyCallCount;
  vlog::trace("WindowCaptureSessionWGC::GetFrameAndCopyToTarget: [{}]_{}", windowId_, sessionId_);
  const auto now = w32::steady_clock::now();
  if (hasFrame_) {
    if (copied_ && g_copyFrameOnce) return NoNewFrame;
    if (!force) {
      if (paused_) return Paused;
      if (now - FromNs(lastCopyTime_) < std::chrono::nanoseconds(16'000'000)) return TooEarly;
    }
    FrameCopyResult result = Exception;
    if (!GuardedFrameworkCall("WindowCaptureSessionWGC::GetFrameAndCopyToTarget",
                              [&] { result = CopyFrame(callCount, now); }))
      return Exception;
    return result;
  }
  if (detectStall_ && copied_ && now - FromNs(lastFrameTime_) >= std::chrono::nanoseconds(2'001'000'000)) {
    vlog::warn("WindowCaptureSessionWGC::GetFrameAndCopyToTarget: capture is stalled. [{}]_{}", windowId_,
                 sessionId_);
    callbacks_.Raise(GetClientCallbacks().captureStalled, windowId_);
    lastFrameTime_ = ToNs(now);
  }
  return NoNewFrame;
}

FrameCopyResult WindowCaptureSessionWGC::CopyFrame(std::int64_t callCount, w32::steady_clock::time_point now) {
  Direct3D11CaptureFramePool pool;
  IDirect3DDevice wrapper;
  {
    std::lock_guard lk(objectsLock_);
    pool = framePool_;
    wrapper = d3dDevice_;
  }
  if (!pool) return Exception;
  Direct3D11CaptureFrame frame = pool.TryGetNextFrame();
  hasFrame_ = false;
  if (!frame) {
    vlog::error("WindowCaptureSessionWGC::GetFrameAndCopyToTarget: error getting frame. [{}]_{}", windowId_,
                  sessionId_);
    return NoFrame;
  }
  // Only the newest frame is copied; older ones give their buffers back.
  for (auto next = pool.TryGetNextFrame(); next; next = pool.TryGetNextFrame()) {
    frame.Close();
    frame = next;
  }
  struct FrameClose {
    Direct3D11CaptureFrame& f;
    ~FrameClose() { f.Close(); }
  } closeFrame{frame};

  lastFrameTime_ = ToNs(now);
  const SizeInt32 content = frame.ContentSize();
  const std::int32_t maxW = maxWidth_, maxH = maxHeight_;
  const bool overLimits = (maxW != 0 && content.Width > maxW) || (maxH != 0 && content.Height > maxH);
  if (overLimits) {
    if (content.Width != lastWidth_ || content.Height != lastHeight_)
      vlog::info("WindowCaptureSessionWGC::GetFrameAndCopyToTarget({}): dimensions are too great. {}x{} window: [{}]",
                   callCount, content.Width, content.Height, windowId_);
  } else {
    lastWidth_ = content.Width;
    lastHeight_ = content.Height;
  }

  ComPtr<ID3D11Texture2D> surface = frame.Surface();
  if (!surface) return NoFrame;
  D3D11_TEXTURE2D_DESC sdesc{};
  surface->GetDesc(&sdesc);

  D3D11_TEXTURE2D_DESC tdesc{};
  {
    std::lock_guard lk(targetLock_);
    if (!target_) {
      vlog::error("WindowCaptureSessionWGC::GetFrameAndCopyToTarget: no target texture was set! [{}]_{}", windowId_,
                    sessionId_);
      return NoTargetTexture;
    }
    target_->GetDesc(&tdesc);
  }
  if (sdesc.Format != tdesc.Format) {
    vlog::error(
        "WindowCaptureSessionWGC::GetFrameAndCopyToTarget({}): source and target texture format mismatch {} vs {}. "
        "window: [{}]_{}",
        callCount, static_cast<int>(sdesc.Format), static_cast<int>(tdesc.Format), windowId_, sessionId_);
    return FormatMismatch;
  }
  const bool consistent = static_cast<std::int64_t>(sdesc.Width) == content.Width &&
                          static_cast<std::int64_t>(sdesc.Height) == content.Height;
  if (!consistent)
    vlog::info("WindowCaptureSessionWGC::GetFrameAndCopyToTarget({}): size changed {}x{} vs {}x{}. window: [{}]_{}",
                 callCount, content.Width, content.Height, lastWidth_.load(), lastHeight_.load(), windowId_,
                 sessionId_);

  const bool sameSize = sdesc.Width == tdesc.Width && sdesc.Height == tdesc.Height;
  if (sameSize) {
    if (!overLimits) {
      if (!(copied_ && g_countFramesOnly)) {
        std::lock_guard lk(targetLock_);
        if (!target_) return NoTargetTexture;
        ComPtr<ID3D11DeviceContext> context;
        if (auto failed = capture_detail::TakeCopyContext(device_, "WindowCaptureSessionWGC::GetFrameAndCopyToTarget",
                                                          "3d context is null", NoDevice, context))
          return *failed;
        std::lock_guard cl(ImmediateContextLock());
        if (!g_copyDirtyRects) {
          context->CopyResource(target_, surface.Get());
        } else {
          const std::int64_t sw = sdesc.Width, sh = sdesc.Height;
          for (const auto& r : frame.DirtyRegions()) {
            const std::int64_t x = r.X, y = r.Y, w = r.Width, h = r.Height;
            if (x >= sw || y >= sh || x + w <= 0 || y + h <= 0) continue;
            D3D11_BOX box{};
            box.left = static_cast<UINT>(std::max<std::int64_t>(x, 0));
            box.top = static_cast<UINT>(std::max<std::int64_t>(y, 0));
            box.right = static_cast<UINT>(std::min(sw, x + w));
            box.bottom = static_cast<UINT>(std::min(sh, y + h));
            box.front = 0;
            box.back = 1;
            context->CopySubresourceRegion(target_, 0, box.left, box.top, 0, surface.Get(), 0, &box);
          }
        }
      }
      copied_ = true;
      lastCopyTime_ = ToNs(now);
      CountCopy();
      callbacks_.Raise(GetClientCallbacks().frameCopied, windowId_);
    }
  } else {
    vlog::info(
        "WindowCaptureSessionWGC::GetFrameAndCopyToTarget({}): source and target texture size mismatch {}x{} vs "
        "{}x{}. window: [{}]_{}",
        callCount, sdesc.Width, sdesc.Height, tdesc.Width, tdesc.Height, windowId_, sessionId_);
  }

  bool recreated = false;
  if (!consistent && content.Width > 0 && content.Height > 0) {
    pool.Recreate(wrapper, kFormat, 1, content);
    recreated = true;
  }
  if ((recreated || !sameSize) && !overLimits) {
    vlog::info("WindowCaptureSessionWGC::GetFrameAndCopyToTarget({}) size changed callback {}_{} size:{}x{}",
                 callCount, windowId_, sessionId_, content.Width, content.Height);
    callbacks_.Raise(GetClientCallbacks().frameSizeChanged, windowId_, content.Width, content.Height);
  }
  // A frame that could not reach a target of another size is not reported as copied.
  return sameSize ? Copied : SizeMismatch;
}

void WindowCaptureSessionWGC::StartCapture(bool detectStall) {
  vlog::debug("WindowCaptureSessionWGC::StartCapture {}_{}", windowId_, sessionId_);
  if (closed_) throw hresult_error(RO_E_CLOSED);
  if (started_) return;
  detectStall_ = detectStall;
  GraphicsCaptureSession session;
  {
    std::lock_guard lk(objectsLock_);
    session = session_;
  }
  GuardedFrameworkCall("WindowCaptureSessionWGC::StartCapture", [&] { session.StartCapture(); });
  started_ = true;
  lastFrameTime_ = ToNs(w32::steady_clock::now());
  if (!paused_) GetCaptureMetrics().captureInstancesActive.fetch_add(1);
}

void WindowCaptureSessionWGC::PauseCapture() {
  vlog::debug("WindowCaptureSessionWGC::PauseCapture {}_{}", windowId_, sessionId_);
  PauseCounted();
}

void WindowCaptureSessionWGC::ResumeCapture() {
  vlog::debug("WindowCaptureSessionWGC::ResumeCapture {}_{}", windowId_, sessionId_);
  ResumeCounted();
}

std::optional<std::u16string> WindowCaptureSessionWGC::DisplayName() {
  if (closed_) return std::nullopt;
  std::u16string name;
  GraphicsCaptureItem item;
  {
    std::lock_guard lk(objectsLock_);
    item = item_;
  }
  if (!item || !GuardedFrameworkCall("WindowCaptureSessionWGC::DisplayName", [&] { name = item.DisplayName(); }) ||
      name.empty())
    return std::nullopt;
  return name;
}

w32::steady_clock::time_point WindowCaptureSessionWGC::LastCopyTime() { return FromNs(lastCopyTime_); }

bool WindowCaptureSessionWGC::IsBorderRequired() {
  if (closed_) return false;
  std::lock_guard lk(objectsLock_);
  bool v = false;
  if (session_) GuardedFrameworkCall("WindowCaptureSessionWGC::IsBorderRequired", [&] { v = session_.IsBorderRequired(); });
  return v;
}

bool WindowCaptureSessionWGC::IsCursorCaptured() {
  if (closed_) return false;
  std::lock_guard lk(objectsLock_);
  bool v = false;
  if (session_)
    GuardedFrameworkCall("WindowCaptureSessionWGC::IsCursorCaptured", [&] { v = session_.IsCursorCaptureEnabled(); });
  return v;
}

void WindowCaptureSessionWGC::SetIsBorderRequired(bool required) {
  if (closed_) return;
  std::lock_guard lk(objectsLock_);
  if (session_)
    GuardedFrameworkCall("WindowCaptureSessionWGC::SetIsBorderRequired", [&] { session_.IsBorderRequired(required); });
}

void WindowCaptureSessionWGC::SetIsCursorCaptured(bool captured) {
  if (closed_) return;
  std::lock_guard lk(objectsLock_);
  if (session_)
    GuardedFrameworkCall("WindowCaptureSessionWGC::SetIsCursorCaptured",
                         [&] { session_.IsCursorCaptureEnabled(captured); });
}

bool WindowCaptureSessionWGC::IsCapturing(bool requireCopied) {
  bool capturing = (started_ && !paused_ && !closed_) || windowId_ == EffectivePrioritizedWindow();
  return capturing && (!requireCopied || copied_);
}

bool WindowCaptureSessionWGC::SetTargetTexture(ID3D11Texture2D* texture) {
  vlog::debug("WindowCaptureSessionWGC::SetTargetTexture for session {}_{}", windowId_, sessionId_);
  std::lock_guard lk(targetLock_);
  target_ = texture;
  return true;
}

void WindowCaptureSessionWGC::SetMaxSizeLimits(std::int32_t maxWidth, std::int32_t maxHeight) {
  maxWidth_ = maxWidth;
  maxHeight_ = maxHeight;
}

bool WindowCaptureSessionWGC::GetPixels(std::uint8_t* out, std::int32_t x, std::int32_t y, std::int32_t width,
                                        std::int32_t height) {
  std::lock_guard lk(targetLock_);
  D3D11_TEXTURE2D_DESC desc{};
  if (target_) target_->GetDesc(&desc);
  if (x < 0 || y < 0 || width < 0 || height < 0 || std::int64_t{x} + width > std::int64_t{desc.Width} ||
      std::int64_t{y} + height > std::int64_t{desc.Height} || !target_ ||
      !IsFourBytePixelFormat(desc.Format)) {
    vlog::error("Requested region exceeds texture bounds. x={}, y={}, width={}, height={}", x, y, width, height);
    return false;
  }
  if (width == 0 || height == 0) return true;
  if (!out) return false;
  ComPtr<ID3D11Device> device;
  target_->GetDevice(device.GetAddressOf());
  D3D11_TEXTURE2D_DESC sdesc = desc;
  sdesc.Usage = D3D11_USAGE_STAGING;
  sdesc.BindFlags = 0;
  sdesc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  sdesc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> staging;
  if (!device || device->CreateTexture2D(&sdesc, nullptr, staging.GetAddressOf()) < 0 || !staging) {
    vlog::error("Failed to create staging texture.");
    return false;
  }
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.GetAddressOf());
  if (!context) {
    vlog::error("Failed to map the staging texture.");
    return false;
  }
  std::lock_guard cl(ImmediateContextLock());
  context->CopyResource(staging.Get(), target_);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped) < 0 || !mapped.pData) {
    vlog::error("Failed to map the staging texture.");
    return false;
  }
  const auto* base = static_cast<const std::uint8_t*>(mapped.pData);
  for (std::int32_t i = 0; i < height; ++i)
    std::memcpy(out + static_cast<std::size_t>(i) * static_cast<std::size_t>(width) * 4,
                base + static_cast<std::size_t>(y + i) * mapped.RowPitch + static_cast<std::size_t>(x) * 4,
                static_cast<std::size_t>(width) * 4);
  context->Unmap(staging.Get(), 0);
  return true;
}

std::uint32_t WindowCaptureSessionWGC::GetPixel(std::int32_t x, std::int32_t y) {
  std::uint8_t px[4];
  if (!GetPixels(px, x, y, 1, 1)) return 0;
  std::uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

void WindowCaptureSessionWGC::Close() {
  vlog::info("WindowCaptureSessionWGC::Close [{}]_{}", windowId_, sessionId_);
  if (!closed_.exchange(true)) {
    Direct3D11CaptureFramePool pool;
    GraphicsCaptureSession session;
    GraphicsCaptureItem item;
    {
      std::lock_guard lk(objectsLock_);
      pool = std::move(framePool_);
      session = std::move(session_);
      item = std::move(item_);
      framePool_ = nullptr;
      session_ = nullptr;
      item_ = nullptr;
    }
    if (pool) pool.FrameArrived(frameArrivedToken_);
    GuardedFrameworkCall("WindowCaptureSessionWGC::Close", [&] {
      if (session) session.Close();
      if (pool) pool.Close();
    });
  }
  vlog::info("WindowCaptureSessionWGC::Close done [{}]_{}", windowId_, sessionId_);
}

WindowCaptureSessionWGC::~WindowCaptureSessionWGC() { Close(); }

void WindowCaptureSessionWGC::Finalize() {
  vlog::info("WindowCaptureSessionWGC::Finalize {}_{}", windowId_, sessionId_);
  callbacks_.Close();
  std::lock_guard lk(CaptureSessionListLock());
  bool found = UnregisterCaptureSessionLocked(this);
  if (found && !finalized_ && started_ && !paused_) GetCaptureMetrics().captureInstancesActive.fetch_sub(1);
  finalized_ = true;
  vlog::info("WindowCaptureSessionWGC::Finalize done {}_{}", windowId_, sessionId_);
}

nlohmann::json WindowCaptureSessionWGC::ToJson() {
  nlohmann::json j = nlohmann::json::object();
  j["isNull"] = false;
  j["type"] = TypeName();
  j["windowID"] = windowId_;
  j["ID"] = sessionId_;
  j["lastCopyTime"] = capture_detail::FormatSteadyTime(FromNs(lastCopyTime_));
  j["lastSize"] = {{"width", lastWidth_.load()}, {"height", lastHeight_.load()}};
  j["hasFrame"] = hasFrame_.load();
  j["started"] = started_.load();
  j["paused"] = paused_.load();
  j["closed"] = closed_.load();
  j["copied"] = copied_.load();
  return j;
}

}  // namespace paneforge
