// Swap-chain processing: one thread per monitor with a swap chain copies every frame into the
// monitor's named shared texture.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "Driver.h"
#include "w32/avrt.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/thread.h"

using namespace w32;

namespace vdd {

// --- flags and barrier ---------------------------------------------------------------------------

TextureChangeFlags& ChangedFlags() {
  static TextureChangeFlags* f = new TextureChangeFlags();
  return *f;
}

void TextureChangeFlags::Reset(std::uint32_t count) {
  count = std::min(count, kMaxMonitors);
  enabled.store(0);
  for (std::uint32_t i = 0; i < kMaxMonitors; ++i) flags[i].store(i < count);
  enabled.store(count);
}

void TextureChangeFlags::SetAll() {
  std::uint32_t n = enabled.load();
  for (std::uint32_t i = 0; i < n && i < kMaxMonitors; ++i) flags[i].store(true);
}

bool TextureChangeFlags::TestAndClear(int index) {
  if (index < 0 || static_cast<std::uint32_t>(index) >= kMaxMonitors ||
      static_cast<std::uint32_t>(index) >= enabled.load())
    return false;
  return flags[index].exchange(false);
}

MonitorFrameBarrier& FrameBarrier() {
  static MonitorFrameBarrier* b = new MonitorFrameBarrier();
  return *b;
}

void MonitorFrameBarrier::SetExpectedCount(std::uint32_t count) {
  {
    std::lock_guard lk(mutex_);
    expected_ = count == 0 ? 1 : count;
    // Arrivals of the old set no longer count; waiters of that phase are let go.
    arrivals_ = 0;
    phase_ = !phase_;
  }
  cv_.notify_all();
}

bool MonitorFrameBarrier::ArriveAndWaitFor(std::uint32_t milliseconds) {
  std::unique_lock lk(mutex_);
  bool phase = phase_;
  if (++arrivals_ >= expected_) {
    arrivals_ = 0;
    phase_ = !phase_;
    lk.unlock();
    cv_.notify_all();
    return true;
  }
  auto deadline = steady_clock::now() + std::chrono::milliseconds(milliseconds);
  return cv_.wait_until(lk, deadline, [&] { return phase_ != phase; });
}

// --- device ---------------------------------------------------------------------------------------

HRESULT Direct3DDevice::Init() {
  HRESULT hr = CreateDXGIFactory2(0, IID_PPV_ARGS(DxgiFactory.GetAddressOf()));
  if (FAILED(hr)) return hr;
  hr = DxgiFactory->EnumAdapterByLuid(AdapterLuid, IID_PPV_ARGS(Adapter.GetAddressOf()));
  if (FAILED(hr)) return hr;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  hr = D3D11CreateDevice(Adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
                         D3D11_SDK_VERSION, Device.GetAddressOf(), nullptr, DeviceContext.GetAddressOf());
  if (FAILED(hr)) return hr;
  if (!DeviceContext) return E_FAIL;
  hr = Device.As(&Device1);
  if (FAILED(hr)) return hr;
  return DeviceContext.As(&DeviceContext1);
}

void DumpInfoQueue(ID3D11Device* device) {
  ComPtr<ID3D11InfoQueue> queue;
  if (!device || FAILED(device->QueryInterface(IID_PPV_ARGS(queue.GetAddressOf())))) return;
  UINT64 n = queue->GetNumStoredMessagesAllowedByRetrievalFilter();
  for (UINT64 i = 0; i < n; ++i) {
    SIZE_T len = 0;
    if (FAILED(queue->GetMessage(i, nullptr, &len)) || len == 0) continue;
    std::vector<std::uint8_t> buf(len);
    auto* msg = reinterpret_cast<D3D11_MESSAGE*>(buf.data());
    if (SUCCEEDED(queue->GetMessage(i, msg, &len)) && msg->pDescription) vddlog(msg->pDescription);
  }
  queue->ClearStoredMessages();
}

// --- processor ------------------------------------------------------------------------------------

SwapChainProcessor::SwapChainProcessor(IDDCX_SWAPCHAIN hSwapChain, std::shared_ptr<Direct3DDevice> device,
                                       HANDLE newFrameEvent, int monitorIndex)
    : m_hSwapChain(hSwapChain), m_Device(std::move(device)), m_MonitorIndex(monitorIndex),
      m_hAvailableBufferEvent(newFrameEvent) {
  m_hTerminateEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hThread = CreateThread(nullptr, 0, RunThread, this, 0, nullptr);
}

SwapChainProcessor::~SwapChainProcessor() {
  if (m_hTerminateEvent) SetEvent(m_hTerminateEvent);
  if (m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  if (m_hTerminateEvent) CloseHandle(m_hTerminateEvent);
  ReleaseSharedTexture();
  m_Device.reset();
}

DWORD SwapChainProcessor::RunThread(void* argument) {
  try {
    static_cast<SwapChainProcessor*>(argument)->Run();
  } catch (const std::exception& e) {
    vddlog(fmt::format("SwapChainProcessor: exception {}", e.what()));
  } catch (...) {
    vddlog("SwapChainProcessor: unknown exception");
  }
  return 0;
}

void SwapChainProcessor::Run() {
  DWORD taskIndex = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(u"Distribution", &taskIndex);
  try {
    RunCore();
  } catch (...) {
    vddlog("SwapChainProcessor: exception in frame processing");
  }
  // Deleting the swap chain makes Windows offer a new one if the monitor still needs it.
  WdfObjectDelete(reinterpret_cast<WDFOBJECT>(m_hSwapChain));
  m_hSwapChain = nullptr;
  ReleaseSharedTexture();
  if (task) AvRevertMmThreadCharacteristics(task);
}

void SwapChainProcessor::ReleaseSharedTexture() {
  m_HasTexture.store(false);
  m_SharedTexture.Reset();
}

bool SwapChainProcessor::OpenSharedTexture() {
  vddlog(fmt::format("load shared texture {}", m_MonitorIndex));
  std::u16string name = std::u16string(paneforge::vdd::kSharedTexturePrefixW) + ToUtf16(std::to_string(m_MonitorIndex));
  std::string nameUtf8 = ToUtf8(name);
  ReleaseSharedTexture();
  ComPtr<ID3D11Texture2D> texture;
  HRESULT hr = m_Device->Device1->OpenSharedResourceByName(name.c_str(), DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                                           IID_PPV_ARGS(texture.GetAddressOf()));
  if (FAILED(hr)) {
    vddlog(fmt::format("Driver: Error opening shared target texture {} {}, error 0x{:08X}", m_MonitorIndex, nameUtf8,
                       static_cast<std::uint32_t>(hr)));
    return false;
  }
  D3D11_TEXTURE2D_DESC d;
  texture->GetDesc(&d);
  vddlog(fmt::format("Driver: Successfully opened shared target texture {}", nameUtf8));
  vddlog(fmt::format("Driver: target shared {} buffer desc: {}x{}x{}, {}, {:08X}\n", m_MonitorIndex, d.Width, d.Height,
                     d.MipLevels, static_cast<UINT>(d.Format),
                     static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(texture.Get()))));
  m_SharedTexture = texture;
  m_HasTexture.store(true);
  m_FullCopy = true;
  m_CheckSize = true;
  return true;
}

void SwapChainProcessor::CheckTextureSize(const D3D11_TEXTURE2D_DESC& frame) {
  m_CheckSize = false;
  D3D11_TEXTURE2D_DESC td;
  m_SharedTexture->GetDesc(&td);
  if (td.Width != frame.Width || td.Height != frame.Height) {
    vddlog(fmt::format("Driver: Shared texture resolution does not match framebuffer {}x{} versus {}x{}", td.Width,
                       td.Height, frame.Width, frame.Height));
    ReleaseSharedTexture();
  }
}

void SwapChainProcessor::RunCore() {
  ComPtr<IDXGIDevice> dxgiDevice;
  if (FAILED(m_Device->Device.As(&dxgiDevice))) return;
  IDARG_IN_SWAPCHAINSETDEVICE setDevice{dxgiDevice.Get()};
  if (FAILED(IddCxSwapChainSetDevice(m_hSwapChain, &setDevice))) return;

  if (!m_SharedTexture) OpenSharedTexture();

  bool firstFrame = true;
  std::vector<RECT> dirty(50);
  UINT frameCounter = 0;
  IDARG_IN_REPORTFRAMESTATISTICS stats{};
  stats.FrameStatistics.Size = sizeof(stats.FrameStatistics);
  const bool acquire2 = IDD_IS_FUNCTION_AVAILABLE(IddCxSwapChainReleaseAndAcquireBuffer2);

  for (;;) {
    ComPtr<IDXGIResource> surface;
    HRESULT hr;
    UINT frameNumber = 0;
    if (acquire2) {
      IDARG_IN_RELEASEANDACQUIREBUFFER2 in{};
      in.Size = sizeof(in);
      in.AcquireSystemMemoryBuffer = FALSE;
      IDARG_OUT_RELEASEANDACQUIREBUFFER2 out{};
      hr = IddCxSwapChainReleaseAndAcquireBuffer2(m_hSwapChain, &in, &out);
      if (SUCCEEDED(hr)) {
        surface.Attach(out.MetaData.pSurface);
        frameNumber = out.MetaData.PresentationFrameNumber;
      }
    } else {
      IDARG_OUT_RELEASEANDACQUIREBUFFER out{};
      hr = IddCxSwapChainReleaseAndAcquireBuffer(m_hSwapChain, &out);
      if (SUCCEEDED(hr)) {
        surface.Attach(out.MetaData.pSurface);
        frameNumber = out.MetaData.PresentationFrameNumber;
      }
    }

    if (hr == E_PENDING) {
      HANDLE waits[] = {m_hAvailableBufferEvent, m_hTerminateEvent};
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, 16);
      if (w == WAIT_OBJECT_0 || w == WAIT_TIMEOUT) continue;
      break;
    }
    if (FAILED(hr)) break;

    ComPtr<ID3D11Texture2D> frame;
    if (firstFrame) {
      if (SUCCEEDED(surface.As(&frame))) {
        D3D11_TEXTURE2D_DESC d;
        frame->GetDesc(&d);
        vddlog(fmt::format("First frame of swapchain {}x{}, {}", d.Width, d.Height, static_cast<UINT>(d.Format)));
      }
      firstFrame = false;
    }

    if (ChangedFlags().TestAndClear(m_MonitorIndex)) {
      vddlog(fmt::format("Shared texture changed monitor {}", m_MonitorIndex));
      if (OpenSharedTexture()) {
        ComPtr<ID3D11Texture2D> current;
        if (FAILED(surface.As(&current))) {
          vddlog("Failed to acquire shared texture after initialization");
          ReleaseSharedTexture();
        } else {
          D3D11_TEXTURE2D_DESC fd;
          current->GetDesc(&fd);
          vddlog(fmt::format("Driver: Acquired buffer desc: {}x{}x{}, {}\n", fd.Width, fd.Height, fd.MipLevels,
                             static_cast<UINT>(fd.Format)));
          CheckTextureSize(fd);
        }
      }
    }
    if (m_SharedTexture && m_CheckSize) {
      // A texture opened when the thread started meets its first frame here.
      ComPtr<ID3D11Texture2D> current;
      if (SUCCEEDED(surface.As(&current))) {
        D3D11_TEXTURE2D_DESC fd;
        current->GetDesc(&fd);
        CheckTextureSize(fd);
      }
    }

    if (m_SharedTexture) {
      if (!frame && FAILED(surface.As(&frame))) {
        vddlog("Failed to acquire texture");
      } else {
        FrameBarrier().ArriveAndWaitFor(13);
        IDARG_IN_GETDIRTYRECTS din{static_cast<UINT>(dirty.size()), dirty.data()};
        IDARG_OUT_GETDIRTYRECTS dout{};
        HRESULT dhr = IddCxSwapChainGetDirtyRects(m_hSwapChain, &din, &dout);
        constexpr HRESULT kInsufficient = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        if (m_FullCopy || (FAILED(dhr) && dhr != kInsufficient) || dout.DirtyRectOutCount == 0) {
          m_Device->DeviceContext->CopyResource(m_SharedTexture.Get(), frame.Get());
          m_FullCopy = false;
        } else {
          bool ok = true;
          if (dirty.size() < dout.DirtyRectOutCount) {
            dirty.resize(dout.DirtyRectOutCount);
            IDARG_IN_GETDIRTYRECTS again{static_cast<UINT>(dirty.size()), dirty.data()};
            dhr = IddCxSwapChainGetDirtyRects(m_hSwapChain, &again, &dout);
            if (FAILED(dhr)) {
              vddlog("Failed to get dirty rects");
              ok = false;
            } else {
              vddlog(fmt::format("Dirty rects after resize: hr: 0x{:X} out: {}, in: {}", static_cast<std::uint32_t>(dhr),
                                 dout.DirtyRectOutCount, dirty.size()));
            }
          }
          if (ok) {
            for (UINT i = 0; i < dout.DirtyRectOutCount && i < dirty.size(); ++i) {
              const RECT& r = dirty[i];
              if (r.left < 0 || r.top < 0 || r.right <= r.left || r.bottom <= r.top) continue;
              D3D11_BOX box{static_cast<UINT>(r.left), static_cast<UINT>(r.top), 0, static_cast<UINT>(r.right),
                            static_cast<UINT>(r.bottom), 1};
              m_Device->DeviceContext->CopySubresourceRegion(m_SharedTexture.Get(), 0, box.left, box.top, 0, frame.Get(),
                                                             0, &box);
            }
          }
        }
        DumpInfoQueue(m_Device->Device.Get());
      }
    }

    frame.Reset();
    surface.Reset();
    if (FAILED(IddCxSwapChainFinishedProcessingFrame(m_hSwapChain))) break;

    if (frameCounter < 60) {
      ++frameCounter;
    } else {
      stats.FrameStatistics.PresentationFrameNumber = frameNumber;
      stats.FrameStatistics.FrameStatus = IDDCX_FRAME_STATUS_COMPLETED;
      IddCxSwapChainReportFrameStatistics(m_hSwapChain, &stats);
      frameCounter = 0;
    }
  }
  stats.FrameStatistics.FrameStatus = IDDCX_FRAME_STATUS_CANCELLED;
  IddCxSwapChainReportFrameStatistics(m_hSwapChain, &stats);
}

// --- assignment ------------------------------------------------------------------------------------

void IndirectDeviceContext::AssignSwapChain(IDDCX_MONITOR monitor, IDDCX_SWAPCHAIN swapChain, LUID renderAdapter,
                                            HANDLE newFrameEvent, int monitorIndex) {
  if (!m_ProcessingThreadsLock) {
    vddlog("AssignSwapChain: m_ProcessingThreadsLock is NULL, cannot proceed safely.");
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(swapChain));
    return;
  }
  WdfWaitLockAcquire(m_ProcessingThreadsLock, nullptr);
  const auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(monitor));
  auto it = m_ProcessingThreads.find(monitor);
  if (it != m_ProcessingThreads.end()) {
    vddlog(fmt::format("AssignSwapChain: Replacing existing SwapChainProcessor for monitor index {}, IDDCX_MONITOR 0x{:08X}",
                       monitorIndex, handle));
    m_ProcessingThreads.erase(it);  // joins the old thread before a new one starts
  }
  auto device = std::make_shared<Direct3DDevice>(renderAdapter);
  HRESULT hr = device->Init();
  if (FAILED(hr)) {
    vddlog(fmt::format("AssignSwapChain: Failed to initialize Direct3DDevice for monitor index {}. HRESULT: 0x{:08X}",
                       monitorIndex, static_cast<std::uint32_t>(hr)));
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(swapChain));
  } else {
    vddlog(fmt::format("AssignSwapChain: Creating new SwapChainProcessor for monitor index {}, IDDCX_MONITOR 0x{:08X}",
                       monitorIndex, handle));
    m_ProcessingThreads[monitor] = std::make_unique<SwapChainProcessor>(swapChain, device, newFrameEvent, monitorIndex);
  }
  WdfWaitLockRelease(m_ProcessingThreadsLock);
}

void IndirectDeviceContext::UnassignSwapChain(IDDCX_MONITOR monitor) {
  if (!m_ProcessingThreadsLock) {
    vddlog("UnassignSwapChain: m_ProcessingThreadsLock is NULL, cannot proceed safely.");
    return;
  }
  WdfWaitLockAcquire(m_ProcessingThreadsLock, nullptr);
  const auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(monitor));
  vddlog(fmt::format("UnassignSwapChain: Attempting to unassign swapchain for IDDCX_MONITOR 0x{:08X}", handle));
  auto it = m_ProcessingThreads.find(monitor);
  if (it != m_ProcessingThreads.end()) {
    m_ProcessingThreads.erase(it);
    vddlog(fmt::format("UnassignSwapChain: Successfully removed SwapChainProcessor for IDDCX_MONITOR 0x{:08X}", handle));
  } else {
    vddlog(fmt::format("UnassignSwapChain: No processing thread found for IDDCX_MONITOR 0x{:08X}", handle));
  }
  WdfWaitLockRelease(m_ProcessingThreadsLock);
}

void IndirectDeviceContext::RemoveAllProcessors() {
  if (!m_ProcessingThreadsLock) {
    m_ProcessingThreads.clear();
    return;
  }
  WdfWaitLockAcquire(m_ProcessingThreadsLock, nullptr);
  m_ProcessingThreads.clear();
  WdfWaitLockRelease(m_ProcessingThreadsLock);
}

void IndirectDeviceContext::GetProcessorCounts(std::uint32_t* swapChains, std::uint32_t* textures) {
  *swapChains = 0;
  *textures = 0;
  if (!m_ProcessingThreadsLock) return;
  WdfWaitLockAcquire(m_ProcessingThreadsLock, nullptr);
  *swapChains = static_cast<std::uint32_t>(m_ProcessingThreads.size());
  for (auto& [monitor, p] : m_ProcessingThreads)
    if (p->HasTexture()) ++*textures;
  WdfWaitLockRelease(m_ProcessingThreadsLock);
}

NTSTATUS IddSampleMonitorAssignSwapChain(IDDCX_MONITOR monitor, const IDARG_IN_SETSWAPCHAIN* in) {
  vddlog(fmt::format("MonitorAssignSwapChain: RenderAdapterLuid={}:{}", in->RenderAdapterLuid.HighPart,
                     in->RenderAdapterLuid.LowPart));
  auto* w = WdfObjectGet_IndirectDeviceContextWrapper(monitor);
  if (!w || !w->pContext) {
    vddlog("IddSampleMonitorAssignSwapChain: Invalid context wrapper or device context found for MonitorObject. Cannot "
           "assign swapchain.");
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(in->hSwapChain));
    return STATUS_INVALID_DEVICE_STATE;
  }
  w->pContext->AssignSwapChain(monitor, in->hSwapChain, in->RenderAdapterLuid, in->hNextSurfaceAvailable, w->monitorIndex);
  vddlog(fmt::format("MonitorAssignSwapChain: assigned to monitorIndex={}", w->monitorIndex));
  return STATUS_SUCCESS;
}

NTSTATUS IddSampleMonitorUnassignSwapChain(IDDCX_MONITOR monitor) {
  auto* w = WdfObjectGet_IndirectDeviceContextWrapper(monitor);
  if (!w || !w->pContext) {
    vddlog("IddSampleMonitorUnassignSwapChain: Invalid context wrapper or device context found for MonitorObject. "
           "Cannot unassign swapchain.");
    return STATUS_INVALID_DEVICE_STATE;
  }
  w->pContext->UnassignSwapChain(monitor);
  return STATUS_SUCCESS;
}

}  // namespace vdd
