// A texture as the client hands it to the engine: one mip, shader resource, created on the device.
#pragma once

#include <gtest/gtest.h>

#include "w32/d3d11.h"

namespace testsupport {

inline w32::ComPtr<w32::ID3D11Texture2D> MakeClientTexture(w32::ID3D11Device* device, int w, int h,
                                                           w32::DXGI_FORMAT f = w32::DXGI_FORMAT_B8G8R8A8_UNORM) {
  w32::D3D11_TEXTURE2D_DESC d{};
  d.Width = static_cast<w32::UINT>(w);
  d.Height = static_cast<w32::UINT>(h);
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = f;
  d.SampleDesc.Count = 1;
  d.BindFlags = w32::D3D11_BIND_SHADER_RESOURCE;
  w32::ComPtr<w32::ID3D11Texture2D> t;
  EXPECT_EQ(device->CreateTexture2D(&d, nullptr, t.GetAddressOf()), w32::S_OK);
  return t;
}

}  // namespace testsupport
