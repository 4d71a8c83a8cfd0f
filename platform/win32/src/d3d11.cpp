// Direct3D 11 for the windows preset: the w32 interfaces hold only the methods the system calls,
// so each one is an adapter object over the real interface (see README.md).
#include "w32/d3d11.h"
#include "w32/d3d12.h"
#include "w32/errors.h"

namespace w32 {

HRESULT D3D11CreateDevice(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*, UINT, UINT,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
  if (device) *device = nullptr;
  if (level) *level = static_cast<D3D_FEATURE_LEVEL>(0);
  if (context) *context = nullptr;
  return E_NOTIMPL;
}

HRESULT D3D12CreateDevice(IUnknown*, D3D_FEATURE_LEVEL, REFIID, void** device) {
  if (device) *device = nullptr;
  return E_NOTIMPL;
}

}  // namespace w32
