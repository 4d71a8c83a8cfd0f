// DXGI for the windows preset: adapter objects over the real factories, adapters, outputs,
// devices and resources (see README.md).
#include "w32/dxgi.h"
#include "w32/errors.h"

namespace w32 {

HRESULT CreateDXGIFactory1(REFIID, void** factory) {
  if (factory) *factory = nullptr;
  return E_NOTIMPL;
}

HRESULT CreateDXGIFactory2(UINT, REFIID, void** factory) {
  if (factory) *factory = nullptr;
  return E_NOTIMPL;
}

}  // namespace w32
