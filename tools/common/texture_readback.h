// A texture's pixels read back through a staging copy and Map, for the tools that check what a
// capture wrote. Only the device's own calls: a host that links no platform code uses it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "w32/d3d11.h"

namespace tools {

// The rows, packed (4 bytes a pixel); empty when the copy or the Map failed. On the thread that
// may use the device's immediate context. `width` and `height`, when given, get the texture's size.
inline std::vector<std::uint8_t> ReadBackTexture(w32::ID3D11Device* device, w32::ID3D11Texture2D* texture,
                                                 int* width = nullptr, int* height = nullptr) {
  w32::D3D11_TEXTURE2D_DESC d{};
  texture->GetDesc(&d);
  w32::D3D11_TEXTURE2D_DESC sd = d;
  sd.Usage = w32::D3D11_USAGE_STAGING;
  sd.BindFlags = 0;
  sd.MiscFlags = 0;
  sd.CPUAccessFlags = w32::D3D11_CPU_ACCESS_READ;
  w32::ComPtr<w32::ID3D11Texture2D> staging;
  if (w32::FAILED(device->CreateTexture2D(&sd, nullptr, staging.GetAddressOf()))) return {};
  w32::ComPtr<w32::ID3D11DeviceContext> context;
  device->GetImmediateContext(context.GetAddressOf());
  context->CopyResource(staging.Get(), texture);
  w32::D3D11_MAPPED_SUBRESOURCE m{};
  if (w32::FAILED(context->Map(staging.Get(), 0, w32::D3D11_MAP_READ, 0, &m))) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(d.Width) * d.Height * 4);
  for (w32::UINT y = 0; y < d.Height; ++y)
    std::memcpy(out.data() + static_cast<std::size_t>(y) * d.Width * 4,
                static_cast<const std::uint8_t*>(m.pData) + static_cast<std::size_t>(y) * m.RowPitch, d.Width * 4);
  context->Unmap(staging.Get(), 0);
  if (width) *width = static_cast<int>(d.Width);
  if (height) *height = static_cast<int>(d.Height);
  return out;
}

}  // namespace tools
