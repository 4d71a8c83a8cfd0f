// The Unity native plug-in interface: the C structures of function pointers the plug-in ABI fixes.
// The 3D client owns these objects; a plug-in receives IUnityInterfaces in UnityPluginLoad.
#pragma once

#include <cstdint>

#include "w32/types.h"

namespace w32 {

struct ID3D11Device;  // w32/d3d11.h

struct UnityInterfaceGUID {
  std::uint64_t m_GUIDHigh;
  std::uint64_t m_GUIDLow;
  friend constexpr bool operator==(const UnityInterfaceGUID&, const UnityInterfaceGUID&) = default;
};
static_assert(sizeof(UnityInterfaceGUID) == 16);

struct IUnityInterface {};

// Each interface names its GUID through this trait.
template <class T>
struct UnityInterfaceTraits;

template <class T>
constexpr UnityInterfaceGUID UnityGuidOf() {
  return UnityInterfaceTraits<T>::kGuid;
}

struct IUnityInterfaces {
  // Null when the interface is absent.
  IUnityInterface*(*GetInterface)(UnityInterfaceGUID guid);
  void (*RegisterInterface)(UnityInterfaceGUID guid, IUnityInterface* ptr);
  IUnityInterface*(*GetInterfaceSplit)(std::uint64_t guidHigh, std::uint64_t guidLow);
  void (*RegisterInterfaceSplit)(std::uint64_t guidHigh, std::uint64_t guidLow, IUnityInterface* ptr);

  template <class T>
  T* Get() {
    constexpr UnityInterfaceGUID g = UnityGuidOf<T>();
    return reinterpret_cast<T*>(GetInterfaceSplit(g.m_GUIDHigh, g.m_GUIDLow));
  }
};
static_assert(sizeof(IUnityInterfaces) == 32);

enum UnityGfxRenderer : INT32 {
  kUnityGfxRendererD3D11 = 2,
  kUnityGfxRendererNull = 4,
};

enum UnityGfxDeviceEventType : INT32 {
  kUnityGfxDeviceEventInitialize = 0,
  kUnityGfxDeviceEventShutdown = 1,
  kUnityGfxDeviceEventBeforeReset = 2,
  kUnityGfxDeviceEventAfterReset = 3,
};

using IUnityGraphicsDeviceEventCallback = void (*)(UnityGfxDeviceEventType eventType);

struct IUnityGraphics : IUnityInterface {
  UnityGfxRenderer (*GetRenderer)();
  void (*RegisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
  void (*UnregisterDeviceEventCallback)(IUnityGraphicsDeviceEventCallback callback);
  int (*ReserveEventIDRange)(int count);
};
static_assert(sizeof(IUnityGraphics) == 32);

struct IUnityGraphicsD3D11 : IUnityInterface {
  ID3D11Device* (*GetDevice)();
};
static_assert(sizeof(IUnityGraphicsD3D11) == 8);

template <>
struct UnityInterfaceTraits<IUnityGraphics> {
  static constexpr UnityInterfaceGUID kGuid{0x7CBA0A9CA4DDB544ull, 0x8C5AD4926EB17B11ull};
};
template <>
struct UnityInterfaceTraits<IUnityGraphicsD3D11> {
  static constexpr UnityInterfaceGUID kGuid{0xAAB37EF87A87D748ull, 0xBF76967F07EFB177ull};
};

// The client's per-frame plug-in event.
using UnityRenderingEvent = void (*)(int eventId);

}  // namespace w32
