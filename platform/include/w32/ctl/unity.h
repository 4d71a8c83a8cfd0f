// Control side of the Unity plug-in interfaces: plays the 3D client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "w32/unity.h"

namespace w32::ctl {

class Unity {
 public:
  // A fresh client: IUnityGraphics and IUnityGraphicsD3D11 registered, renderer Direct3D 11, no
  // device, no callbacks, empty journal.
  static void reset();

  // The registry handed to UnityPluginLoad.
  static IUnityInterfaces* interfaces();
  static IUnityGraphics* graphics();
  static IUnityGraphicsD3D11* graphicsD3D11();

  // Makes any interface absent (GetInterface answers null) or present again.
  static void setAbsent(UnityInterfaceGUID guid, bool absent = true);
  template <class T>
  static void setAbsent(bool absent = true) {
    setAbsent(UnityGuidOf<T>(), absent);
  }
  static void registerInterface(UnityInterfaceGUID guid, IUnityInterface* ptr);

  // What IUnityGraphics::GetRenderer answers (any value, e.g. another renderer type).
  static void setRenderer(INT32 renderer);
  // What IUnityGraphicsD3D11::GetDevice answers (a stand-in device, or null).
  static void setDevice(ID3D11Device* device);

  // The registered device-event callbacks, in registration order.
  static std::vector<IUnityGraphicsDeviceEventCallback> callbacks();
  // Every GUID looked up through GetInterface / GetInterfaceSplit, in order.
  static std::vector<UnityInterfaceGUID> lookups();

  // A thread of the client ("main", "render"): runs tasks in order, each call waits for its task.
  class ClientThread {
   public:
    explicit ClientThread(std::string name);
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;
    void run(const std::function<void()>& task);
    DWORD id() const;
    const std::string& name() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // Fires a device event to every registered callback, on the calling thread or on a client thread.
  static void fireDeviceEvent(UnityGfxDeviceEventType type);
  static void fireDeviceEvent(UnityGfxDeviceEventType type, ClientThread& on);

  // In-process plug-in: the client calls load with its interfaces, unload at the end.
  struct Plugin {
    void (*load)(IUnityInterfaces*) = nullptr;
    void (*unload)() = nullptr;
  };
  static void loadPlugin(const Plugin& plugin);
  static void loadPlugin(const Plugin& plugin, ClientThread& on);
  static void unloadPlugin(const Plugin& plugin);
  static void unloadPlugin(const Plugin& plugin, ClientThread& on);

  // The client's per-frame plug-in event on its render thread.
  static void renderEvent(UnityRenderingEvent fn, int eventId, ClientThread& render);
};

}  // namespace w32::ctl
