#include "capture/gdi_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/capture_internal.h"
#include "capture/null_session.h"
#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/d3d11.h"
#include "w32/gdi.h"
#include "w32/thread.h"
#include "w32/wgc.h"
#include "w32/window.h"

using namespace w32;

namespace paneforge {

using capture_detail::FromNs;
using capture_detail::ToNs;

namespace {

// The GDI list and its capture thread. Frame-captured is raised outside the list lock. Never
// destroyed: the thread, a thread it was let go as, and the client's render thread may still run
// during static destruction.
std::mutex& g_gdiListLock = *new std::mutex;
std::vector<WindowCaptureSessionGDI*>& g_gdiList = *new std::vector<WindowCaptureSessionGDI*>;
std::atomic<bool> g_running{false};
std::atomic<std::uint64_t> g_generation{0};
StoppableThread& g_thread = *new StoppableThread;
// Wakes the thread's pause between passes when it is told to stop.
std::mutex& g_wakeLock = *new std::mutex;
w32::CondVar& g_wake = *new w32::CondVar;

void WakeCaptureThread() {
  std::lock_guard lk(g_wakeLock);
  g_wake.notify_all();
}

}  // namespace

bool WindowCaptureSessionGDI::CaptureThreadRunning() { return g_running.load(); }

std::shared_ptr<WindowCaptureSessionBase> WindowCaptureSessionGDI::CreateFromWindow(std::int32_t windowId, HWND hwnd,
                                                                                   ID3D11Device* device) {
  if (!hwnd) {
    vlog::error("WindowCaptureSessionGDI::CreateFromWindow: hwnd is null");
    return WindowCaptureSessionNull::Create(windowId);
  }
  auto session = std::make_shared<WindowCaptureSessionGDI>();
  session->sessionId_ = GenerateCaptureSessionId();
  session->windowId_ = windowId;
  session->hwnd_ = hwnd;
  session->device_ = device;
  vlog::debug("WindowCaptureSessionGDI::Initialize [{}]_{}", windowId, session->sessionId_);
  StoppableThread retired;
  {
    std::lock_guard lk(g_gdiListLock);
    g_gdiList.push_back(session.get());
    if (!g_running.load()) {
      g_running = true;
      retired = std::move(g_thread);  // a stopped thread not joined yet
      std::uint64_t gen = ++g_generation;
      g_thread = StoppableThread([gen] {
        SetThreadDescription(GetCurrentThread(), u"CreateFromWindow Capture");
        CaptureThreadFunc(gen);
      });
    }
  }
  retired.Join();
  RegisterCaptureSession(session);
  return session;
}

void WindowCaptureSessionGDI::CaptureThreadFunc(std::uint64_t gen) {
  vlog::info("WindowCaptureSessionGDI::CaptureThreadFunc start");
  bool nullReported = false;
  try {
    struct Captured {
      std::uint64_t liveKey;
      std::int32_t windowId;
    };
    std::vector<Captured> captured;  // this pass's new frames
    while (g_running.load() && g_generation.load() == gen) {
      captured.clear();
      {
        std::lock_guard lk(g_gdiListLock);
        for (auto* s : g_gdiList) {
          if (!s) {
            if (!nullReported) vlog::warn("WindowCaptureSessionGDI::CaptureThreadFunc: has null instance");
            nullReported = true;
            continue;
          }
          if (s->started_ && !s->paused_ && !s->closed_ && s->CaptureFrame()) {
            s->CountCapture();
            captured.push_back({s->callbacks_.Key(), s->windowId_});
          }
        }
      }
      // Raised after the list lock is released, so the callback may stop or start captures. A
      // session stopped since its grab is skipped: once the stop returns, no callback naming it
      // starts. The stop does not wait for one running here; past it this thread reads only this
      // pass's own list and the process-wide state above.
      for (const auto& c : captured) CallbackGate::RaiseFor(c.liveKey, GetClientCallbacks().frameCaptured, c.windowId);
      std::unique_lock wl(g_wakeLock);
      g_wake.wait_for(wl, std::chrono::milliseconds(10),
                      [gen] { return !g_running.load() || g_generation.load() != gen; });
    }
  } catch (const std::exception& e) {
    vlog::error("WindowCaptureSessionGDI::CaptureThreadFunc: exception: {}", e.what());
  } catch (...) {
    vlog::error("WindowCaptureSessionGDI::CaptureThreadFunc: unknown exception");
  }
  vlog::info("WindowCaptureSessionGDI::CaptureThreadFunc end");
}

bool WindowCaptureSessionGDI::CaptureFrame() {
  const bool isWindow = IsWindow(hwnd_) != FALSE;
  vlog::trace("WindowCaptureSessionGDI::CaptureFrame [{}]_{} frame is ready: {}, is window: {}", windowId_,
                sessionId_, hasNewFrame_.load(), isWindow);
  if (hasNewFrame_ || !isWindow) return false;

  HDC windowDc = GetDC(hwnd_);
  if (!windowDc) return false;
  struct DcRelease {
    HWND h;
    HDC dc;
    ~DcRelease() { ReleaseDC(h, dc); }
  } releaseDc{hwnd_, windowDc};

  BITMAP bm{};
  HGDIOBJ current = GetCurrentObject(windowDc, OBJ_BITMAP);
  if (current) GetObjectW(current, sizeof bm, &bm);
  std::int64_t width = bm.bmWidth, height = bm.bmHeight;
  RECT wr{}, cr{};
  GetWindowRect(hwnd_, &wr);
  GetClientRect(hwnd_, &cr);
  const std::int64_t windowWidth = std::int64_t{wr.right} - wr.left;
  const std::int64_t windowHeight = std::int64_t{wr.bottom} - wr.top;
  if (width == 0 || height == 0) {
    width = windowWidth;
    height = windowHeight;
    if (width <= 0 || height <= 0) return false;
  }
  const float scaleX = std::max(static_cast<float>(windowWidth) / static_cast<float>(width), 0.01f);
  const float scaleY = std::max(static_cast<float>(windowHeight) / static_cast<float>(height), 0.01f);
  if (isPrintWindowFailed_) {
    const std::int64_t clientWidth = std::int64_t{cr.right} - cr.left;
    const std::int64_t clientHeight = std::int64_t{cr.bottom} - cr.top;
    width -= static_cast<std::int64_t>(std::ceil(static_cast<float>(windowWidth - clientWidth) / scaleX));
    height -= static_cast<std::int64_t>(std::ceil(static_cast<float>(windowHeight - clientHeight) / scaleY));
  }
  // A size that leaves nothing to grab is no image, not a negative-size buffer.
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return false;

  {
    std::lock_guard lk(bufferLock_);
    if (width != bufferWidth_ || height != bufferHeight_) {
      const std::size_t need = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
      if (buffer_.size() < need) buffer_.resize(need, 0);
      if (bitmap_ && !DeleteObject(bitmap_)) LogLastError("WindowCaptureSessionGDI::DeleteBitmap", "DeleteObject");
      bitmap_ = CreateCompatibleBitmap(windowDc, static_cast<int>(width), static_cast<int>(height));
      if (!bitmap_) {
        bufferWidth_ = 0;
        bufferHeight_ = 0;
        return false;
      }
      bufferWidth_ = static_cast<std::int32_t>(width);
      bufferHeight_ = static_cast<std::int32_t>(height);
    }
  }
  offsetX_ = 0;
  offsetY_ = 0;
  textureWidth_ = bufferWidth_.load();
  textureHeight_ = bufferHeight_.load();

  HDC memDc = CreateCompatibleDC(windowDc);
  if (!memDc) return false;
  HGDIOBJ previous = SelectObject(memDc, bitmap_);
  struct MemRelease {
    HDC dc;
    HGDIOBJ previous;
    bool done = false;
    void Release() {
      if (done) return;
      done = true;
      if (previous) SelectObject(dc, previous);
      DeleteDC(dc);
    }
    ~MemRelease() { Release(); }
  } releaseMem{memDc, previous};

  if (!isPrintWindowFailed_) {
    if (!PrintWindow(hwnd_, memDc, PW_RENDERFULLCONTENT)) {
      vlog::warn("{}() => {}() failed with error code: {}", "WindowCaptureSessionGDI::CaptureFrame", "PrintWindow",
                   GetLastError());
      isPrintWindowFailed_ = true;
      return false;
    }
  } else if (!BitBlt(memDc, 0, 0, bufferWidth_, bufferHeight_, windowDc, 0, 0, SRCCOPY | CAPTUREBLT)) {
    LogLastError("WindowCaptureSessionGDI::CaptureFrame", "BitBlt");
    return false;
  }
  releaseMem.Release();  // a bitmap is read while selected into no context

  {
    std::lock_guard lk(bufferLock_);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = bufferWidth_;
    bi.bmiHeader.biHeight = -bufferHeight_;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    if (!GetDIBits(windowDc, bitmap_, 0, static_cast<UINT>(bufferHeight_.load()), buffer_.data(), &bi,
                   DIB_RGB_COLORS)) {
      LogLastError("WindowCaptureSessionGDI::CaptureFrame", "GetDIBits");
      return false;
    }
  }
  hasNewFrame_ = true;
  return true;
}

FrameCopyResult WindowCaptureSessionGDI::GetFrameAndCopyToTarget(bool force) {
  {
    std::lock_guard lk(stateLock_);
    vlog::trace("WindowCaptureSessionGDI::GetFrameAndCopyToTarget: [{}]_{} target is null: {} paused: {}",
                  windowId_, sessionId_, target_ == nullptr, paused_.load());
  }
  if (!hasNewFrame_) return NoNewFrame;
  const auto now = w32::steady_clock::now();
  if (!force) {
    if (paused_) return Paused;
    if (now - FromNs(lastCopyTime_) < std::chrono::nanoseconds(30'000'000)) return TooEarly;
  }
  bool threw = false;
  FrameCopyResult result = CopyToTarget(threw);
  if (threw) return Exception;
  if (result != Copied) return result;
  hasNewFrame_ = false;
  return Copied;
}

FrameCopyResult WindowCaptureSessionGDI::CopyToTarget(bool& threw) {
  try {
    D3D11_TEXTURE2D_DESC desc{};
    {
      std::lock_guard lk(stateLock_);
      if (!target_) {
        vlog::error("WindowCaptureSessionGDI::GetFrameAndCopyToTarget: no target texture was set! [{}]_{}",
                      windowId_, sessionId_);
        return NoTargetTexture;
      }
      target_->GetDesc(&desc);
    }
    const std::int32_t tw = textureWidth_, th = textureHeight_;
    const bool sizeDiffers = static_cast<std::int64_t>(desc.Width) != tw || static_cast<std::int64_t>(desc.Height) != th;
    if (sizeDiffers && GetClientCallbacks().frameSizeChanged.IsSet() && callbacks_.IsOpen()) {
      vlog::info("WindowCaptureSessionGDI::GetFrameAndCopyToTarget size changed callback [{}]_{}", windowId_,
                   sessionId_);
      callbacks_.Raise(GetClientCallbacks().frameSizeChanged, windowId_, tw, th);
    }
    {
      std::lock_guard lk(stateLock_);
      if (!target_) return NoTargetTexture;
      target_->GetDesc(&desc);
      // A target of another pixel size would be over-read by a 4-byte row pitch.
      if (static_cast<std::int64_t>(desc.Width) != tw || static_cast<std::int64_t>(desc.Height) != th ||
          !IsFourBytePixelFormat(desc.Format)) {
        vlog::error(
            "WindowCaptureSessionGDI::GetFrameAndCopyToTarget: source and target texture size mismatch {}x{} vs "
            "{}x{}. window: [{}]_{}",
            tw, th, desc.Width, desc.Height, windowId_, sessionId_);
        return SizeMismatch;
      }
    }
    ComPtr<ID3D11DeviceContext> context;
    if (auto failed = capture_detail::TakeCopyContext(device_, "WindowCaptureSessionGDI::GetFrameAndCopyToTarget",
                                                      "failed to get device context", NoDeviceContext, context))
      return *failed;
    {
      std::lock_guard lk(stateLock_);
      if (!target_) return NoTargetTexture;
      std::lock_guard bl(bufferLock_);
      const std::size_t need =
          static_cast<std::size_t>(bufferWidth_.load()) * static_cast<std::size_t>(bufferHeight_.load()) * 4;
      if (buffer_.empty() || bufferWidth_ == 0 || buffer_.size() < need || bufferWidth_ != tw ||
          bufferHeight_ != th) {
        vlog::error("WindowCaptureSessionGDI::GetFrameAndCopyToTarget: buffer is invalid");
        return InvalidBuffer;
      }
      std::lock_guard cl(ImmediateContextLock());
      context->UpdateSubresource(target_, 0, nullptr, buffer_.data(), static_cast<UINT>(bufferWidth_) * 4, 0);
    }
    copied_ = true;
    lastCopyTime_ = ToNs(w32::steady_clock::now());
    CountCopy();
    callbacks_.Raise(GetClientCallbacks().frameCopied, windowId_);
    return Copied;
  } catch (const std::exception& e) {
    vlog::error("WindowCaptureSessionGDI::GetFrameAndCopyToTarget: exception: {}", e.what());
  } catch (...) {
    vlog::error("WindowCaptureSessionGDI::GetFrameAndCopyToTarget: unknown exception");
  }
  threw = true;
  return Exception;
}

bool WindowCaptureSessionGDI::GetPixels(std::uint8_t* out, std::int32_t x, std::int32_t y, std::int32_t width,
                                        std::int32_t height) {
  std::lock_guard lk(bufferLock_);
  if (buffer_.empty()) {
    vlog::error("WindowCaptureSessionGDI::GetPixels() => buffer has not been set yet.");
    return false;
  }
  const std::int64_t bw = bufferWidth_, bh = bufferHeight_;
  if (x < 0 || y < 0 || width < 0 || height < 0 || std::int64_t{x} + width > bw || std::int64_t{y} + height > bh) {
    vlog::error("The given range is out of the buffer area: x={}, y={}, width={} height={}", x, y, width, height);
    vlog::error("The buffer width={} height={}", bw, bh);
    return false;
  }
  if (width == 0 || height == 0) return true;
  if (!out) return false;
  for (std::int32_t i = 0; i < height; ++i) {
    const std::uint8_t* src =
        buffer_.data() + (static_cast<std::size_t>(y + height - 1 - i) * static_cast<std::size_t>(bw) + x) * 4;
    std::uint8_t* dst = out + static_cast<std::size_t>(i) * static_cast<std::size_t>(width) * 4;
    for (std::int32_t p = 0; p < width; ++p) {
      dst[p * 4 + 0] = src[p * 4 + 2];
      dst[p * 4 + 1] = src[p * 4 + 1];
      dst[p * 4 + 2] = src[p * 4 + 0];
      dst[p * 4 + 3] = src[p * 4 + 3];
    }
  }
  return true;
}

std::uint32_t WindowCaptureSessionGDI::GetPixel(std::int32_t x, std::int32_t y) {
  std::uint8_t px[4];
  if (!GetPixels(px, x, y, 1, 1)) return 0;
  std::uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

w32::steady_clock::time_point WindowCaptureSessionGDI::LastCopyTime() { return FromNs(lastCopyTime_); }

bool WindowCaptureSessionGDI::IsCapturing(bool requireCopied) {
  bool capturing = (started_ && !paused_ && !closed_) || windowId_ == EffectivePrioritizedWindow();
  return capturing && (!requireCopied || copied_);
}

bool WindowCaptureSessionGDI::SetTargetTexture(ID3D11Texture2D* texture) {
  std::lock_guard lk(stateLock_);
  vlog::debug("WindowCaptureSessionGDI::SetTargetTexture: session [{}]_{}", windowId_, sessionId_);
  target_ = texture;
  return true;
}

void WindowCaptureSessionGDI::StartCapture(bool) {
  vlog::info("WindowCaptureSessionGDI::StartCapture [{}]_{}", windowId_, sessionId_);
  if (closed_) throw hresult_error(RO_E_CLOSED);
  if (!started_.exchange(true) && !paused_) GetCaptureMetrics().captureInstancesActive.fetch_add(1);
}

void WindowCaptureSessionGDI::PauseCapture() {
  vlog::debug("WindowCaptureSessionGDI::PauseCapture [{}]_{}", windowId_, sessionId_);
  PauseCounted();
}

void WindowCaptureSessionGDI::ResumeCapture() {
  vlog::debug("WindowCaptureSessionGDI::ResumeCapture [{}]_{}", windowId_, sessionId_);
  ResumeCounted();
}

void WindowCaptureSessionGDI::Finalize() {
  callbacks_.Close();
  std::lock_guard state(stateLock_);
  vlog::info("WindowCaptureSessionGDI::Finalize [{}]_{}", windowId_, sessionId_);
  bool found = UnregisterCaptureSession(this);
  if (!found) vlog::warn("WindowCaptureSessionGDI::Finalize: instance not found in s_instances");
  StoppableThread stopped;
  {
    std::lock_guard lk(g_gdiListLock);
    std::erase(g_gdiList, this);
    if (g_gdiList.empty() && g_running.load()) {
      g_running = false;
      stopped = std::move(g_thread);
    }
  }
  if (stopped.Running()) {
    WakeCaptureThread();
    // From the capture thread itself it finishes alone; inside the client's callback it is let go
    // and ends after that pass.
    stopped.JoinOrLetGo();
  }
  // Only a registered session counts; a second finalisation changes nothing.
  if (found && started_ && !paused_) GetCaptureMetrics().captureInstancesActive.fetch_sub(1);
  vlog::info("WindowCaptureSessionGDI::Finalize done [{}]_{}", windowId_, sessionId_);
}

void WindowCaptureSessionGDI::Close() {
  vlog::info("WindowCaptureSessionGDI::Close [{}]_{}", windowId_, sessionId_);
  try {
    if (!closed_.exchange(true)) {
      std::lock_guard lk(bufferLock_);
      if (bitmap_ && !DeleteObject(bitmap_)) LogLastError("WindowCaptureSessionGDI::DeleteBitmap", "DeleteObject");
      bitmap_ = nullptr;
    }
  } catch (const std::exception& e) {
    vlog::error("WindowCaptureSessionGDI::Close: exception: {}", e.what());
  } catch (...) {
    vlog::error("WindowCaptureSessionGDI::Close: unknown exception");
  }
  vlog::info("WindowCaptureSessionGDI::Close done [{}]_{}", windowId_, sessionId_);
}

WindowCaptureSessionGDI::~WindowCaptureSessionGDI() {
  // A session dropped without Finalize must not stay in the thread's list.
  callbacks_.Close();
  {
    std::lock_guard lk(g_gdiListLock);
    std::erase(g_gdiList, this);
  }
  Close();
}

nlohmann::json WindowCaptureSessionGDI::ToJson() {
  nlohmann::json j = nlohmann::json::object();
  j["isNull"] = false;
  j["type"] = TypeName();
  j["windowID"] = windowId_;
  j["ID"] = sessionId_;
  j["lastCopyTime"] = capture_detail::FormatSteadyTime(FromNs(lastCopyTime_));
  j["bufferSize"] = {{"width", bufferWidth_.load()}, {"height", bufferHeight_.load()}};
  j["offset"] = {{"x", offsetX_.load()}, {"y", offsetY_.load()}};
  j["textureSize"] = {{"width", textureWidth_.load()}, {"height", textureHeight_.load()}};
  j["started"] = started_.load();
  j["paused"] = paused_.load();
  j["closed"] = closed_.load();
  j["copied"] = copied_.load();
  j["isPrintWindowFailed"] = isPrintWindowFailed_;
  return j;
}

}  // namespace paneforge
