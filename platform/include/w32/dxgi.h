// DXGI: factories and adapters (from the display topology), DXGI views of devices and
// resources, shared handles.
#pragma once

#include "w32/errors.h"
#include "w32/types.h"
#include "w32/unknwn.h"

namespace w32 {

enum DXGI_FORMAT : UINT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_B8G8R8X8_UNORM = 88,
  DXGI_FORMAT_B8G8R8A8_TYPELESS = 90,
  DXGI_FORMAT_B8G8R8A8_UNORM_SRGB = 91,
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
static_assert(sizeof(DXGI_SAMPLE_DESC) == 8);

struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
};
static_assert(sizeof(DXGI_ADAPTER_DESC) == 304);

struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};
static_assert(sizeof(DXGI_ADAPTER_DESC1) == 312);
static_assert(offsetof(DXGI_ADAPTER_DESC1, AdapterLuid) == 296);

inline constexpr UINT DXGI_ADAPTER_FLAG_NONE = 0;
inline constexpr UINT DXGI_ADAPTER_FLAG_REMOTE = 1;
inline constexpr UINT DXGI_ADAPTER_FLAG_SOFTWARE = 2;

enum DXGI_GPU_PREFERENCE : UINT {
  DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
  DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
  DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
};

// Access rights for shared resources (CreateSharedHandle, OpenSharedResourceByName/1).
inline constexpr DWORD DXGI_SHARED_RESOURCE_READ = 0x80000000u;
inline constexpr DWORD DXGI_SHARED_RESOURCE_WRITE = 1;

inline constexpr UINT DXGI_CREATE_FACTORY_DEBUG = 1;

// DXGI status codes beyond those in errors.h.
inline constexpr HRESULT DXGI_ERROR_NAME_ALREADY_EXISTS = static_cast<HRESULT>(0x887A002Cu);

struct IDXGIObject : IUnknown {
  static constexpr IID kIID = GuidFromString("{aec22fb8-76f3-4639-9be0-28eb43a67a2e}");
  virtual HRESULT GetParent(REFIID riid, void** ppParent) = 0;

 protected:
  ~IDXGIObject() = default;
};

struct IDXGIDeviceSubObject : IDXGIObject {
  static constexpr IID kIID = GuidFromString("{3d3e0379-f9de-4d58-bb6c-18d62992f1a6}");
  virtual HRESULT GetDevice(REFIID riid, void** ppDevice) = 0;

 protected:
  ~IDXGIDeviceSubObject() = default;
};

struct IDXGIResource : IDXGIDeviceSubObject {
  static constexpr IID kIID = GuidFromString("{035f3ab4-482e-4e50-b41f-8a7f8bd8960b}");
  // Only for resources created with D3D11_RESOURCE_MISC_SHARED; not an NT handle.
  virtual HRESULT GetSharedHandle(HANDLE* pSharedHandle) = 0;

 protected:
  ~IDXGIResource() = default;
};

struct IDXGIResource1 : IDXGIResource {
  static constexpr IID kIID = GuidFromString("{30961379-4609-4a41-998e-54fe567ee0c1}");
  // Resources created with D3D11_RESOURCE_MISC_SHARED_NTHANDLE. A name places the resource in
  // the named-object namespace ("Global\..." or the session's); the handle is an NT handle.
  virtual HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES* pAttributes, DWORD dwAccess, LPCWSTR lpName,
                                     HANDLE* pHandle) = 0;

 protected:
  ~IDXGIResource1() = default;
};

enum DXGI_MODE_ROTATION : UINT {
  DXGI_MODE_ROTATION_UNSPECIFIED = 0,
  DXGI_MODE_ROTATION_IDENTITY = 1,
  DXGI_MODE_ROTATION_ROTATE90 = 2,
  DXGI_MODE_ROTATION_ROTATE180 = 3,
  DXGI_MODE_ROTATION_ROTATE270 = 4,
};

struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
};
static_assert(sizeof(DXGI_OUTPUT_DESC) == 96);
static_assert(offsetof(DXGI_OUTPUT_DESC, Monitor) == 88);

// A monitor attached to an adapter's source, as the display topology shows it.
struct IDXGIOutput : IDXGIObject {
  static constexpr IID kIID = GuidFromString("{ae02eedb-c735-4690-8d52-5a8dc20213aa}");
  virtual HRESULT GetDesc(DXGI_OUTPUT_DESC* pDesc) = 0;

 protected:
  ~IDXGIOutput() = default;
};

struct IDXGIOutput1 : IDXGIOutput {
  static constexpr IID kIID = GuidFromString("{00cddea8-939b-4b83-a340-a685226666cc}");

 protected:
  ~IDXGIOutput1() = default;
};

struct IDXGIAdapter : IDXGIObject {
  static constexpr IID kIID = GuidFromString("{2411e7e1-12ac-4ccf-bd14-9798e8534dc0}");
  // The adapter's attached monitors in source order, then DXGI_ERROR_NOT_FOUND. The first hardware
  // adapter also lists, after its own, the monitors of display-only (indirect) adapters it renders.
  virtual HRESULT EnumOutputs(UINT Output, IDXGIOutput** ppOutput) = 0;
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* pDesc) = 0;

 protected:
  ~IDXGIAdapter() = default;
};

struct IDXGIAdapter1 : IDXGIAdapter {
  static constexpr IID kIID = GuidFromString("{29038f61-3839-4626-91fd-086879011a05}");
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* pDesc) = 0;

 protected:
  ~IDXGIAdapter1() = default;
};

struct IDXGIDevice : IDXGIObject {
  static constexpr IID kIID = GuidFromString("{54ec77fa-1377-44e6-8c32-88fd5f44c84c}");
  virtual HRESULT GetAdapter(IDXGIAdapter** pAdapter) = 0;

 protected:
  ~IDXGIDevice() = default;
};

struct IDXGIDevice1 : IDXGIDevice {
  static constexpr IID kIID = GuidFromString("{77db970f-6276-48ba-ba28-070143b4392c}");
  virtual HRESULT SetMaximumFrameLatency(UINT MaxLatency) = 0;
  virtual HRESULT GetMaximumFrameLatency(UINT* pMaxLatency) = 0;

 protected:
  ~IDXGIDevice1() = default;
};

struct IDXGIFactory : IDXGIObject {
  static constexpr IID kIID = GuidFromString("{7b7166ec-21c7-44ae-b21a-c9ae321ae369}");
  virtual HRESULT EnumAdapters(UINT Adapter, IDXGIAdapter** ppAdapter) = 0;

 protected:
  ~IDXGIFactory() = default;
};

struct IDXGIFactory1 : IDXGIFactory {
  static constexpr IID kIID = GuidFromString("{770aae78-f26f-4dba-a829-253c83d1b387}");
  virtual HRESULT EnumAdapters1(UINT Adapter, IDXGIAdapter1** ppAdapter) = 0;
  // FALSE once the adapter set in the display topology changed after the factory was made.
  virtual BOOL IsCurrent() = 0;

 protected:
  ~IDXGIFactory1() = default;
};

// --- Composition swap chains ---------------------------------------------------------------------
inline constexpr UINT DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;
enum DXGI_SCALING : UINT { DXGI_SCALING_STRETCH = 0, DXGI_SCALING_NONE = 1, DXGI_SCALING_ASPECT_RATIO_STRETCH = 2 };
enum DXGI_SWAP_EFFECT : UINT {
  DXGI_SWAP_EFFECT_DISCARD = 0,
  DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
  DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
  DXGI_SWAP_EFFECT_FLIP_DISCARD = 4
};
enum DXGI_ALPHA_MODE : UINT {
  DXGI_ALPHA_MODE_UNSPECIFIED = 0,
  DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
  DXGI_ALPHA_MODE_STRAIGHT = 2,
  DXGI_ALPHA_MODE_IGNORE = 3
};

struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT BufferUsage;
  UINT BufferCount;
  DXGI_SCALING Scaling;
  DXGI_SWAP_EFFECT SwapEffect;
  DXGI_ALPHA_MODE AlphaMode;
  UINT Flags;
};
static_assert(sizeof(DXGI_SWAP_CHAIN_DESC1) == 48);

struct IDXGISwapChain1 : IDXGIObject {
  static constexpr IID kIID = GuidFromString("{790a45f7-0d42-4876-983a-0a55cfe6f4aa}");
  // Flip model: the back buffer is buffer 0; Present shows it (w32/ctl/d3d11.h reads what was shown).
  virtual HRESULT Present(UINT SyncInterval, UINT Flags) = 0;
  virtual HRESULT GetBuffer(UINT Buffer, REFIID riid, void** ppSurface) = 0;
  // DXGI_ERROR_INVALID_CALL while a buffer is still referenced outside the swap chain.
  virtual HRESULT ResizeBuffers(UINT BufferCount, UINT Width, UINT Height, DXGI_FORMAT NewFormat,
                                UINT SwapChainFlags) = 0;
  virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* pDesc) = 0;

 protected:
  ~IDXGISwapChain1() = default;
};

struct IDXGIFactory2 : IDXGIFactory1 {
  static constexpr IID kIID = GuidFromString("{50c83a1c-e072-4c48-87b0-3630fa36a6d0}");
  // pDevice is the ID3D11Device; 2 to 16 flip-model buffers of a size above 0.
  virtual HRESULT CreateSwapChainForComposition(IUnknown* pDevice, const DXGI_SWAP_CHAIN_DESC1* pDesc,
                                                IDXGIObject* pRestrictToOutput, IDXGISwapChain1** ppSwapChain) = 0;

 protected:
  ~IDXGIFactory2() = default;
};

struct IDXGIFactory3 : IDXGIFactory2 {
  static constexpr IID kIID = GuidFromString("{25483823-cd46-4c7d-86ca-47aa95b837bd}");
  virtual UINT GetCreationFlags() = 0;

 protected:
  ~IDXGIFactory3() = default;
};

struct IDXGIFactory4 : IDXGIFactory3 {
  static constexpr IID kIID = GuidFromString("{1bc6ea02-ef36-464f-bf0c-21ca39e5168a}");
  virtual HRESULT EnumAdapterByLuid(LUID AdapterLuid, REFIID riid, void** ppvAdapter) = 0;

 protected:
  ~IDXGIFactory4() = default;
};

struct IDXGIFactory5 : IDXGIFactory4 {
  static constexpr IID kIID = GuidFromString("{7632e1f5-ee65-4dca-87fd-84cd75f8838d}");

 protected:
  ~IDXGIFactory5() = default;
};

struct IDXGIFactory6 : IDXGIFactory5 {
  static constexpr IID kIID = GuidFromString("{c1b6694f-ff09-44a9-b03c-77900a0a1d17}");
  virtual HRESULT EnumAdapterByGpuPreference(UINT Adapter, DXGI_GPU_PREFERENCE GpuPreference, REFIID riid,
                                             void** ppvAdapter) = 0;

 protected:
  ~IDXGIFactory6() = default;
};

HRESULT CreateDXGIFactory1(REFIID riid, void** ppFactory);
HRESULT CreateDXGIFactory2(UINT Flags, REFIID riid, void** ppFactory);

}  // namespace w32
