#include "w32/ctl/d3d11.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "w32/security.h"

#include "w32/ctl/display.h"
#include "../internal/d3d11_internal.h"
#include "../internal/swapchain_internal.h"

namespace w32::ctl {

void D3D11::SeedAdapter(LUID luid, const std::string& description, UINT vendorId, UINT deviceId) {
  char pnp[64];
  std::snprintf(pnp, sizeof pnp, "PCI\\VEN_%04X&DEV_%04X", vendorId, deviceId);
  display::AddAdapter({luid, description, pnp, 1});
}

void D3D11::Fail(const std::string& call, HRESULT hr, int count, int skip, const std::string& detail) {
  sim::d3d::ArmFailure(sim::d3d::Failure{call, detail, hr, skip, count});
}
void D3D11::ClearFailures() { sim::d3d::ClearFailures(); }

std::vector<D3D11::Copy> D3D11::CopyJournal() {
  std::vector<Copy> out;
  for (auto& r : sim::d3d::CopyJournal()) out.push_back(Copy{r.call, r.dstWidth, r.dstHeight, r.dstName, r.box, r.done});
  return out;
}
void D3D11::ClearCopyJournal() { sim::d3d::ClearCopyJournal(); }

std::vector<D3D11::DeviceCreation> D3D11::DeviceCreations() {
  std::vector<DeviceCreation> out;
  for (auto& r : sim::d3d::CreateDeviceJournal()) out.push_back(DeviceCreation{r.adapter, r.driverType, r.flags, r.levels});
  return out;
}
std::map<std::string, int> D3D11::LiveObjects() { return sim::d3d::LiveCounts(); }

std::vector<std::uint8_t> D3D11::ReadTexture(ID3D11Texture2D* t, UINT* rowPitch) {
  std::vector<std::uint8_t> out;
  UINT pitch = 0;
  sim::d3d::ReadTextureBytes(t, out, pitch);
  if (rowPitch) *rowPitch = pitch;
  return out;
}
bool D3D11::WriteTexture(ID3D11Texture2D* t, const std::vector<std::uint8_t>& bytes) {
  return sim::d3d::WriteTextureBytes(t, bytes);
}
void D3D11::RemoveDevice(ID3D11Device* d) { sim::d3d::MarkDeviceRemoved(d); }
void D3D11::HoldContext(ID3D11DeviceContext* c, bool hold) { sim::d3d::HoldContext(c, hold); }
void D3D11::AddInfoQueueMessage(ID3D11Device* d, const std::string& text) { sim::d3d::AddInfoQueueMessage(d, text); }

std::optional<D3D11::SwapChainRecord> D3D11::SwapChain(IDXGISwapChain1* chain) {
  return detail::SwapChainRecordOf(chain);
}
int D3D11::LiveSwapChains() { return detail::LiveSwapChains(); }

std::string D3D11::SharedObjectName(const std::u16string& name) { return sim::d3d::SharedObjectName(name); }

std::int64_t D3D11::SharedWriteGeneration(const std::u16string& name) {
  int fd = shm_open(sim::d3d::SharedObjectName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  void* p = mmap(nullptr, sim::d3d::kSharedPixelOffset, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return -1;
  auto* h = static_cast<sim::d3d::SharedTextureHeader*>(p);
  std::int64_t g = h->magic == sim::d3d::kSharedMagic ? static_cast<std::int64_t>(h->writeGeneration.load()) : -1;
  munmap(p, sim::d3d::kSharedPixelOffset);
  return g;
}

std::optional<D3D11::SharedHeader> D3D11::SharedTexture(const std::u16string& name) {
  int fd = shm_open(sim::d3d::SharedObjectName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return std::nullopt;
  void* p = mmap(nullptr, sim::d3d::kSharedPixelOffset, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return std::nullopt;
  auto* h = static_cast<sim::d3d::SharedTextureHeader*>(p);
  std::optional<SharedHeader> out;
  if (h->magic == sim::d3d::kSharedMagic) {
    SharedHeader r;
    r.width = h->width;
    r.height = h->height;
    r.format = static_cast<DXGI_FORMAT>(h->format);
    r.bindFlags = h->bindFlags;
    r.miscFlags = h->miscFlags;
    r.handles = h->handleCount.load();
    r.nullDacl = h->daclState == sim::d3d::kDaclNull;
    if (h->daclState == sim::d3d::kDaclStored) {
      ACL acl;
      std::memcpy(&acl, h->dacl, sizeof acl);
      r.dacl.assign(h->dacl, h->dacl + std::min<std::size_t>(acl.AclSize, sizeof h->dacl));
    }
    out = std::move(r);
  }
  munmap(p, sim::d3d::kSharedPixelOffset);
  return out;
}

}  // namespace w32::ctl
