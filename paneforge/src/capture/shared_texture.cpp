#include "capture/shared_texture.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "paneforge/contracts/virtual_display_driver.h"
#include "virelith/support/text.h"
#include "w32/d3d11.h"
#include "w32/dxgi.h"
#include "w32/process.h"
#include "w32/security.h"
#include "w32/sync.h"
#include "w32/token.h"

using namespace w32;

namespace paneforge {
namespace {

constexpr DWORD kSharedReadWrite = DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE;  // 0x80000001
constexpr std::int64_t kMaxTextureSide = 16384;

std::mutex g_handlesLock;
std::map<std::int32_t, HANDLE>& g_handles = *new std::map<std::int32_t, HANDLE>;

// Horizontal blue ramp over a vertical red (even index) or green (odd index) ramp, B G R A.
std::vector<std::uint8_t> Pattern(std::int32_t index, std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> pixels(width * height * 4);
  for (std::size_t i = 0; i < height; ++i) {
    const float t = height > 1 ? static_cast<float>(i) / static_cast<float>(height - 1) : 0.0f;
    const auto vertical = static_cast<std::uint8_t>(std::floor(t * 255.0f));
    for (std::size_t j = 0; j < width; ++j) {
      const float u = width > 1 ? static_cast<float>(j) / static_cast<float>(width - 1) : 0.0f;
      std::uint8_t* p = pixels.data() + (i * width + j) * 4;
      p[0] = static_cast<std::uint8_t>(std::floor(u * 255.0f));
      p[1] = index % 2 != 0 ? vertical : 0;
      p[2] = index % 2 == 0 ? vertical : 0;
      p[3] = 255;
    }
  }
  return pixels;
}

// The process token's user SID; empty when it cannot be read.
std::vector<BYTE> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size >= sizeof(TOKEN_USER)) {
    std::vector<BYTE> info(size);
    if (GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
      if (user && IsValidSid(user)) sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    }
  }
  CloseHandle(token);
  return sid;
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

// The user, LocalSystem and LocalService (the driver host's account), each with shared read and
// write; the ACL sized as the three SIDs plus 32 bytes.
struct SharedDescriptor {
  std::vector<BYTE> sids[3];
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};

  bool Build() {
    sids[0] = CurrentUserSid();
    sids[1] = WellKnownSid(WinLocalSystemSid);
    sids[2] = WellKnownSid(WinLocalServiceSid);
    DWORD size = 32;
    for (auto& sid : sids) {
      if (sid.empty()) return false;
      size += GetLengthSid(sid.data());
    }
    acl.assign(size, 0);
    auto* list = reinterpret_cast<ACL*>(acl.data());
    if (!InitializeAcl(list, size, ACL_REVISION)) return false;
    for (auto& sid : sids)
      if (!AddAccessAllowedAce(list, ACL_REVISION, kSharedReadWrite, sid.data())) return false;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&sd, TRUE, list, FALSE)) return false;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = TRUE;
    return true;
  }
};

}  // namespace

ID3D11Texture2D* CreateNamedSharedTexture(ID3D11Device1* device, std::int32_t index, std::int64_t width,
                                          std::int64_t height) {
  // Sizes the client gives as int32 are checked before anything is allocated.
  if (width < 1 || height < 1 || width > kMaxTextureSide || height > kMaxTextureSide) {
    vlog::info("Failed to create Texture2D {}. HR: 0x{:08X}\n", index, static_cast<std::uint32_t>(E_INVALIDARG));
    return nullptr;
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::vector<std::uint8_t> pixels = Pattern(index, w, h);

  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(w);
  desc.Height = static_cast<UINT>(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  D3D11_SUBRESOURCE_DATA init{pixels.data(), static_cast<UINT>(w * 4), 0};
  ID3D11Texture2D* texture = nullptr;
  HRESULT hr = device->CreateTexture2D(&desc, &init, &texture);
  if (FAILED(hr) || !texture) {
    vlog::info("Failed to create Texture2D {}. HR: 0x{:08X}\n", index, static_cast<std::uint32_t>(hr));
    return nullptr;
  }

  ComPtr<IDXGIResource1> resource;
  hr = texture->QueryInterface(iid_of<IDXGIResource1>(), reinterpret_cast<void**>(resource.GetAddressOf()));
  if (FAILED(hr)) {
    vlog::error("Error getting IDXGIResource1 interface: {}", hr);
    texture->Release();
    return nullptr;
  }

  // No looser descriptor when the user's SID cannot be read.
  SharedDescriptor descriptor;
  if (!descriptor.Build()) {
    texture->Release();
    return nullptr;
  }

  const std::u16string name = std::u16string(vdd::kSharedTexturePrefixW) + Utf8ToWide(std::to_string(index));
  std::lock_guard lk(g_handlesLock);
  // The index's old handle goes first, so its name can be created again.
  if (auto it = g_handles.find(index); it != g_handles.end()) {
    CloseHandle(it->second);
    g_handles.erase(it);
  }
  HANDLE handle = nullptr;
  hr = resource->CreateSharedHandle(&descriptor.sa, kSharedReadWrite, name.c_str(), &handle);
  if (FAILED(hr)) {
    vlog::error("Error creating shared handle: 0x{:08X} - {}", static_cast<std::uint32_t>(hr),
                  FormatNativeError(static_cast<DWORD>(hr)));
    texture->Release();
    return nullptr;
  }
  g_handles[index] = handle;
  vlog::info("Created shared handle: {}", WideToUtf8(name));
  return texture;
}

void CloseSharedTextureHandles() {
  std::lock_guard lk(g_handlesLock);
  for (auto& [index, handle] : g_handles) CloseHandle(handle);
  g_handles.clear();
}

}  // namespace paneforge
