// What a swap chain records for the control side: its description, resizes and presents.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "w32/dxgi.h"

namespace w32::sim {

// A composition swap chain: its description now, its ResizeBuffers calls (the description
// after each), its presents (sync interval, flags) and the bytes of the last presented buffer.
struct SwapChainRecord {
  DXGI_SWAP_CHAIN_DESC1 desc{};
  std::vector<DXGI_SWAP_CHAIN_DESC1> resizes;
  std::vector<std::pair<UINT, UINT>> presents;
  std::vector<std::uint8_t> lastPresented;
  SIZE lastSize{};
};

}  // namespace w32::sim
