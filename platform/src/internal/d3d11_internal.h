// Shared between the Direct3D 11 / DXGI stand-in and its control side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "w32/d3d11.h"
#include "w32/dxgi.h"

namespace w32::sim::d3d {

// One adapter as DXGI lists it.
struct AdapterInfo {
  LUID luid{};
  std::u16string description;
  UINT vendorId = 0;
  UINT deviceId = 0;
  bool software = false;
  friend bool operator==(const AdapterInfo&, const AdapterInfo&) = default;
};
// The topology's render adapters in their order, then the software rasterizer.
std::vector<AdapterInfo> CurrentAdapters();
inline constexpr LUID kWarpLuid{0x0000C0DE, 0};

// The layout of a named shared texture in shared memory: this header, then the pixels.
struct SharedTextureHeader {
  std::uint32_t magic;  // kSharedMagic
  std::uint32_t version;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t format;
  std::uint32_t bindFlags;
  std::uint32_t miscFlags;
  std::uint32_t rowPitch;
  std::atomic<std::uint32_t> openCount;  // mappings of every process (textures and handles)
  std::uint32_t creatorPid;
  std::atomic<std::uint64_t> writeGeneration;  // bumped by every write into the pixels
  char creatorSid[80];
  std::uint8_t dacl[176];  // the creator's DACL in its binary ACL form, when daclState is kDaclStored
  std::atomic<std::uint32_t> handleCount;  // NT handles of every process; the name goes with the last
  std::uint32_t daclState;                 // kDaclDefault, kDaclNull or kDaclStored
  std::uint8_t reserved[200];
};
static_assert(sizeof(SharedTextureHeader) == 512);
static_assert(offsetof(SharedTextureHeader, openCount) == 32);
static_assert(offsetof(SharedTextureHeader, writeGeneration) == 40);
static_assert(offsetof(SharedTextureHeader, creatorSid) == 48);
static_assert(offsetof(SharedTextureHeader, handleCount) == 304);
// Without a descriptor the display-object rule decides who opens the name; with one, its DACL.
inline constexpr std::uint32_t kDaclDefault = 0;
inline constexpr std::uint32_t kDaclNull = 1;
inline constexpr std::uint32_t kDaclStored = 2;
inline constexpr std::uint32_t kSharedMagic = 0x54323357;  // "W32T"
inline constexpr std::size_t kSharedPixelOffset = sizeof(SharedTextureHeader);

// "Global\Name" → "/w32sim.<root id>.global.name"; other names go to the session namespace.
std::string SharedObjectName(std::u16string_view name);

// Failure injection by call name (and an optional detail such as the driver type).
struct Failure {
  std::string call;
  std::string detail;
  HRESULT hr = 0;
  int skip = 0;
  int count = 1;  // -1: every call
};
void ArmFailure(Failure f);
void ClearFailures();
std::optional<HRESULT> TakeFailure(std::string_view call, std::string_view detail = {});

struct CopyRecord {
  std::string call;  // CopyResource, CopySubresourceRegion, UpdateSubresource
  UINT dstWidth = 0, dstHeight = 0;
  std::string dstName;  // shared object name of the destination, "" when not shared
  D3D11_BOX box{};      // region written in the destination
  bool done = false;    // false when the copy was refused
};
void RecordCopy(CopyRecord r);
std::vector<CopyRecord> CopyJournal();
void ClearCopyJournal();  // and the device creations

struct CreateDeviceRecord {
  LUID adapter{};
  D3D_DRIVER_TYPE driverType{};
  UINT flags = 0;
  std::vector<D3D_FEATURE_LEVEL> levels;
};
std::vector<CreateDeviceRecord> CreateDeviceJournal();

void CountLive(const char* kind, int delta);
std::map<std::string, int> LiveCounts();

// Control-side access to a texture's bytes (row pitch width × bytes per pixel).
bool ReadTextureBytes(ID3D11Texture2D* t, std::vector<std::uint8_t>& out, UINT& rowPitch);
bool WriteTextureBytes(ID3D11Texture2D* t, const std::vector<std::uint8_t>& in);
// Lets `fill` write the texture's memory in place (size bytes, rows rowPitch apart).
bool FillTextureBytes(ID3D11Texture2D* t, const std::function<void(std::uint8_t* data, UINT rowPitch, std::size_t size)>& fill);
void MarkDeviceRemoved(ID3D11Device* d);
void HoldContext(ID3D11DeviceContext* c, bool hold);
void AddInfoQueueMessage(ID3D11Device* d, std::string text);
UINT BytesPerPixel(DXGI_FORMAT f);

}  // namespace w32::sim::d3d
