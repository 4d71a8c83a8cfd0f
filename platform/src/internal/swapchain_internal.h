// Composition swap chains, between DXGI, its control side and composition.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "w32/sim/d3d11_records.h"
#include "w32/dxgi.h"

namespace w32::detail {

using SwapChainRecord = sim::SwapChainRecord;

HRESULT CreateCompositionSwapChain(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain1** pp);
std::optional<SwapChainRecord> SwapChainRecordOf(IDXGISwapChain1* chain);
int LiveSwapChains();

}  // namespace w32::detail
