// Control side of Direct3D 12: which adapters create a device, and how often it was asked.
// Kept per process: the inference hardware is fixed before first use.
#pragma once

#include <cstddef>

#include "w32/types.h"

namespace w32::ctl::d3d12 {

// Whether D3D12CreateDevice succeeds on the adapter with this LUID (default: it does).
void SetCreatesDevice(const LUID& adapter, bool creates);
// D3D12CreateDevice calls made by this process, and devices not yet released.
std::size_t CreateDeviceCalls();
std::size_t LiveDevices();

}  // namespace w32::ctl::d3d12
