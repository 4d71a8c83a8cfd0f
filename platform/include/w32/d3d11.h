// Direct3D 11: devices, the immediate context, 2D textures in CPU memory and named shared
// textures in shared memory. Only copies are modelled; nothing is drawn.
#pragma once

#include "w32/dxgi.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

enum D3D_DRIVER_TYPE : UINT {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

enum D3D_FEATURE_LEVEL : UINT {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_9_2 = 0x9200,
  D3D_FEATURE_LEVEL_9_3 = 0x9300,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
  D3D_FEATURE_LEVEL_12_0 = 0xc000,
  D3D_FEATURE_LEVEL_12_1 = 0xc100,
};

inline constexpr UINT D3D11_SDK_VERSION = 7;

inline constexpr UINT D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
inline constexpr UINT D3D11_CREATE_DEVICE_DEBUG = 0x2;
inline constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr UINT D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;

enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

inline constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr UINT D3D11_BIND_UNORDERED_ACCESS = 0x80;

inline constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;

inline constexpr UINT D3D11_RESOURCE_MISC_SHARED = 0x2;
inline constexpr UINT D3D11_RESOURCE_MISC_GDI_COMPATIBLE = 0x200;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800;

enum D3D11_RESOURCE_DIMENSION : UINT {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

enum D3D11_MAP : UINT {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};
static_assert(sizeof(D3D11_TEXTURE2D_DESC) == 44);
static_assert(offsetof(D3D11_TEXTURE2D_DESC, Format) == 16);
static_assert(offsetof(D3D11_TEXTURE2D_DESC, MiscFlags) == 40);

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};
static_assert(sizeof(D3D11_BOX) == 24);

struct ID3D11Device;

struct ID3D11DeviceChild : IUnknown {
  static constexpr IID kIID = GuidFromString("{1841e5c8-16b0-489b-bcc8-44cfb0d5deae}");
  virtual void GetDevice(ID3D11Device** ppDevice) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

struct ID3D11Resource : ID3D11DeviceChild {
  static constexpr IID kIID = GuidFromString("{dc8e63f3-d12b-4952-b47b-5e45026a862d}");
  virtual void GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) = 0;

 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Texture2D : ID3D11Resource {
  static constexpr IID kIID = GuidFromString("{6f15aaf2-d208-4e89-9ab4-489535d34f9c}");
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* pDesc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

// The immediate context. Windows forbids using it from two threads at once; the stand-in
// aborts with a message naming both threads when that happens.
struct ID3D11DeviceContext : ID3D11DeviceChild {
  static constexpr IID kIID = GuidFromString("{c0bfa96c-e089-44fb-8eaf-26f8796190da}");
  virtual HRESULT Map(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags,
                      D3D11_MAPPED_SUBRESOURCE* pMappedResource) = 0;
  virtual void Unmap(ID3D11Resource* pResource, UINT Subresource) = 0;
  virtual void CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX, UINT DstY,
                                     UINT DstZ, ID3D11Resource* pSrcResource, UINT SrcSubresource,
                                     const D3D11_BOX* pSrcBox) = 0;
  virtual void CopyResource(ID3D11Resource* pDstResource, ID3D11Resource* pSrcResource) = 0;
  virtual void UpdateSubresource(ID3D11Resource* pDstResource, UINT DstSubresource, const D3D11_BOX* pDstBox,
                                 const void* pSrcData, UINT SrcRowPitch, UINT SrcDepthPitch) = 0;
  virtual void Flush() = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

struct ID3D11DeviceContext1 : ID3D11DeviceContext {
  static constexpr IID kIID = GuidFromString("{bb2c6faa-b5fb-4082-8e6b-388b8cfa90e1}");

 protected:
  ~ID3D11DeviceContext1() = default;
};

struct ID3D11Device : IUnknown {
  static constexpr IID kIID = GuidFromString("{db6f6ddb-ac77-4e88-8253-819df9bbf140}");
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                                  ID3D11Texture2D** ppTexture2D) = 0;
  // Opens a handle from IDXGIResource::GetSharedHandle (MISC_SHARED resources).
  virtual HRESULT OpenSharedResource(HANDLE hResource, REFIID ReturnedInterface, void** ppResource) = 0;
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
  virtual UINT GetCreationFlags() = 0;
  virtual HRESULT GetDeviceRemovedReason() = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) = 0;

 protected:
  ~ID3D11Device() = default;
};

struct ID3D11Device1 : ID3D11Device {
  static constexpr IID kIID = GuidFromString("{a04bfb29-08ef-43d6-a49c-a9bdbdcbe686}");
  virtual void GetImmediateContext1(ID3D11DeviceContext1** ppImmediateContext) = 0;
  // NT handles from IDXGIResource1::CreateSharedHandle.
  virtual HRESULT OpenSharedResource1(HANDLE hResource, REFIID returnedInterface, void** ppResource) = 0;
  virtual HRESULT OpenSharedResourceByName(LPCWSTR lpName, DWORD dwDesiredAccess, REFIID returnedInterface,
                                           void** ppResource) = 0;

 protected:
  ~ID3D11Device1() = default;
};

// Debug-layer message store; only devices created with D3D11_CREATE_DEVICE_DEBUG expose it.
struct D3D11_MESSAGE {
  UINT Category;
  UINT Severity;
  UINT ID;
  const char* pDescription;
  SIZE_T DescriptionByteLength;
};

struct ID3D11InfoQueue : IUnknown {
  static constexpr IID kIID = GuidFromString("{6543dbb6-1b48-42f5-ab82-e97ec74326f6}");
  // Size query with pMessage null: *pMessageByteLength gets the bytes the message needs.
  virtual HRESULT GetMessage(UINT64 MessageIndex, D3D11_MESSAGE* pMessage, SIZE_T* pMessageByteLength) = 0;
  virtual UINT64 GetNumStoredMessagesAllowedByRetrievalFilter() = 0;
  virtual void ClearStoredMessages() = 0;

 protected:
  ~ID3D11InfoQueue() = default;
};

HRESULT D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software, UINT Flags,
                          const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion,
                          ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                          ID3D11DeviceContext** ppImmediateContext);

}  // namespace w32
