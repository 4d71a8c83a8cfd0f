#include "w32/d3d12.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "w32/ctl/d3d12.h"
#include "w32/dxgi.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"

namespace w32 {
namespace {

struct State {
  std::mutex mutex;
  std::map<std::pair<DWORD, LONG>, bool> creates;
  std::size_t calls = 0;
  std::atomic<std::size_t> live{0};
};

State& St() {
  static State* s = new State();
  return *s;
}

class Device final : public ID3D12Device {
 public:
  Device() { ++St().live; }
  HRESULT QueryInterface(REFIID riid, void** pp) override {
    if (pp == nullptr) return E_POINTER;
    if (riid == IUnknown::kIID || riid == ID3D12Device::kIID) {
      AddRef();
      *pp = static_cast<ID3D12Device*>(this);
      return S_OK;
    }
    *pp = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      --St().live;
      delete this;
    }
    return n;
  }

 private:
  ~Device() = default;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

HRESULT D3D12CreateDevice(IUnknown* pAdapter, D3D_FEATURE_LEVEL MinimumFeatureLevel, REFIID riid, void** ppDevice) {
  {
    std::lock_guard<std::mutex> lock(St().mutex);
    ++St().calls;
  }
  if (auto code = sim::Injected("D3D12CreateDevice")) return static_cast<HRESULT>(*code);
  switch (MinimumFeatureLevel) {
    case D3D_FEATURE_LEVEL_9_1: case D3D_FEATURE_LEVEL_9_2: case D3D_FEATURE_LEVEL_9_3:
    case D3D_FEATURE_LEVEL_10_0: case D3D_FEATURE_LEVEL_10_1: case D3D_FEATURE_LEVEL_11_0:
    case D3D_FEATURE_LEVEL_11_1: case D3D_FEATURE_LEVEL_12_0: case D3D_FEATURE_LEVEL_12_1:
      break;
    default:
      return E_INVALIDARG;  // not a feature level
  }
  LUID luid{};
  if (pAdapter != nullptr) {
    IDXGIAdapter1* adapter = nullptr;
    if (FAILED(pAdapter->QueryInterface(&adapter)) || adapter == nullptr) return E_INVALIDARG;
    DXGI_ADAPTER_DESC1 desc{};
    const HRESULT hr = adapter->GetDesc1(&desc);
    adapter->Release();
    if (FAILED(hr)) return hr;
    luid = desc.AdapterLuid;
  }
  bool creates = true;
  {
    std::lock_guard<std::mutex> lock(St().mutex);
    auto it = St().creates.find({luid.LowPart, luid.HighPart});
    if (it != St().creates.end()) creates = it->second;
  }
  if (!creates) return DXGI_ERROR_UNSUPPORTED;
  if (ppDevice == nullptr) return S_FALSE;
  auto* device = new Device();
  const HRESULT hr = device->QueryInterface(riid, ppDevice);
  device->Release();
  return hr;
}

namespace ctl::d3d12 {

void SetCreatesDevice(const LUID& adapter, bool creates) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().creates[{adapter.LowPart, adapter.HighPart}] = creates;
}

std::size_t CreateDeviceCalls() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().calls;
}

std::size_t LiveDevices() { return St().live.load(); }

}  // namespace ctl::d3d12
}  // namespace w32
