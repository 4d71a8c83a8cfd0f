// The plug-in as the client loads it: its exports resolved by name, the Unity plug-in record that
// loads it, and what its callbacks told the client (progress codes, messages, the windows and
// desktops it listed, the frames it copied).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "paneforge/paneforge.h"
#include "w32/ctl/unity.h"

namespace clientsim {

struct Exports {
  void (*UnityPluginLoad)(::IUnityInterfaces*);
  void (*UnityPluginUnload)();
  void (*PFSetMainThread)();
  bool (*PFInitialize)(const char*, const PaneforgeParams*);
  void (*PFFinalize)();
  bool (*RurPostGlassesInitialization)();
  PFRenderEventFunc (*RurGetRenderEventFunc)();
  void (*RurProcessCaptureSessions)();
  bool (*RurWindowCreateCapture)(int32_t);
  void (*RurSetWindowTexturePtr)(int32_t, void*);
  void (*RurWindowStartCapture)(int32_t, bool);
  void (*RurWindowStopCapture)(int32_t);
  void* (*RurCreateSharedTexture)(int32_t, int32_t, int32_t);
  int32_t (*RurGetWindowTextureWidth)(int32_t);
  int32_t (*RurGetWindowTextureHeight)(int32_t);
  PFBstr (*RurGetWindowTitle)(int32_t);
  void (*RurSetWindowFrameCopiedCallback)(void (*)(int32_t));
};

// Every export the client calls; throws when one is missing.
Exports Resolve(void* lib);

// The record that loads the plug-in on a client thread. The client hands its registry over as
// Unity's type, the plug-in declares it as its own opaque type: same object, through a shim.
w32::ctl::Unity::Plugin UnityPlugin(const Exports& pf);

// The plug-in is built next to this program.
std::string DefaultPluginPath();

// What the client received.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> codes;
  int messages = 0;
};
extern Received g_received;

// The windows and desktops the client was told about, by id.
struct Listed {
  std::string what;  // "window" or "desktop"
  std::uint64_t handle = 0;
  std::string title;
  std::string className;
};
// Under g_received.mutex.
extern std::map<int, Listed> g_listed;
extern bool g_initEnumerationDone;

// The callbacks the client hands the plug-in.
void OnAsyncEvent(int32_t code);
void OnMessage(Message m);
void OnFrameCopied(int32_t windowId);

// The listed windows and desktops (g_received.mutex held).
void PrintListed();
// Copies the client saw of a window id.
int CopiedCount(int id);

}  // namespace clientsim
