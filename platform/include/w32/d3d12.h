// Direct3D 12 device creation, as far as a capability probe needs it: whether an adapter makes a
// device at a feature level. The answer per adapter is set by the control side (default: yes).
#pragma once

#include "w32/d3d11.h"
#include "w32/unknwn.h"

namespace w32 {

struct ID3D12Device : IUnknown {
  static constexpr IID kIID = GuidFromString("{189819f1-1db6-4b57-be54-1821339b85f7}");

 protected:
  ~ID3D12Device() = default;
};

// pAdapter: an IDXGIAdapter1 (nullptr: the first hardware adapter). A null ppDevice only tests.
HRESULT D3D12CreateDevice(IUnknown* pAdapter, D3D_FEATURE_LEVEL MinimumFeatureLevel, REFIID riid, void** ppDevice);

}  // namespace w32
