// Control side of Direct3D 11 / DXGI: seed adapters, inject failures, read texture bytes and the
// copy journal, list live objects, remove a device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/sim/d3d11_records.h"

namespace w32::ctl {

struct D3D11 {
  // Adds a render adapter to the display topology (PnP id "PCI\VEN_xxxx&DEV_xxxx").
  static void SeedAdapter(LUID luid, const std::string& description, UINT vendorId, UINT deviceId = 0x1234);

  // Fails `call` with `hr` (after `skip` matching calls, `count` times, -1 = always). Calls:
  // CreateDXGIFactory1/2, EnumAdapterByLuid, D3D11CreateDevice (detail HARDWARE, WARP or UNKNOWN),
  // GetImmediateContext, CreateTexture2D, Map, CreateSharedHandle, OpenSharedResource,
  // OpenSharedResource1, OpenSharedResourceByName, QueryInterface (detail ID3D11Device,
  // ID3D11Texture2D or IDXGIFactory).
  static void Fail(const std::string& call, HRESULT hr, int count = 1, int skip = 0, const std::string& detail = {});
  static void ClearFailures();

  struct Copy {
    std::string call;
    UINT dstWidth, dstHeight;
    std::string dstName;  // shared-memory name of a named destination
    D3D11_BOX box;        // destination region
    bool done;            // false: refused (size, format or region)
  };
  static std::vector<Copy> CopyJournal();
  static void ClearCopyJournal();  // and the device creations

  // D3D11CreateDevice calls that passed argument checks, in order.
  struct DeviceCreation {
    LUID adapter;
    D3D_DRIVER_TYPE driverType;
    UINT flags;
    std::vector<D3D_FEATURE_LEVEL> levels;
  };
  static std::vector<DeviceCreation> DeviceCreations();

  // Live objects by kind: ID3D11Device, ID3D11Texture2D, IDXGIFactory, IDXGIAdapter.
  static std::map<std::string, int> LiveObjects();

  static std::vector<std::uint8_t> ReadTexture(ID3D11Texture2D* t, UINT* rowPitch = nullptr);
  static bool WriteTexture(ID3D11Texture2D* t, const std::vector<std::uint8_t>& bytes);
  static void RemoveDevice(ID3D11Device* d);
  // Enters (or leaves) the immediate context from the calling thread as a call would, and stays.
  static void HoldContext(ID3D11DeviceContext* c, bool hold);
  static void AddInfoQueueMessage(ID3D11Device* d, const std::string& text);

  using SwapChainRecord = sim::SwapChainRecord;
  static std::optional<SwapChainRecord> SwapChain(IDXGISwapChain1* chain);
  static int LiveSwapChains();

  // The shared-memory object behind a name such as "Global\VirelithDevozeVDD0".
  static std::string SharedObjectName(const std::u16string& name);
  // What a named shared texture holds: its description, its open NT handles (all processes) and
  // its creator's DACL as binary ACL bytes (empty without a descriptor). Empty when the name is gone.
  struct SharedHeader {
    UINT width = 0, height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT bindFlags = 0, miscFlags = 0;
    UINT handles = 0;
    bool nullDacl = false;
    std::vector<std::uint8_t> dacl;
  };
  static std::optional<SharedHeader> SharedTexture(const std::u16string& name);
  // The write generation of a named shared texture (-1 when the name does not exist).
  static std::int64_t SharedWriteGeneration(const std::u16string& name);
};

}  // namespace w32::ctl
