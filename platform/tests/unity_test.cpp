#include <gtest/gtest.h>

#include <vector>

#include "w32/ctl/unity.h"
#include "w32/thread.h"
#include "w32/unity.h"

namespace {

using namespace w32;

struct FakeDevice {};

std::vector<std::pair<int, DWORD>> gEvents;
void OnEvent(UnityGfxDeviceEventType type) { gEvents.emplace_back(type, GetCurrentThreadId()); }

IUnityInterfaces* gHeld = nullptr;
void PluginLoad(IUnityInterfaces* ifs) {
  gHeld = ifs;
  ifs->Get<IUnityGraphics>()->RegisterDeviceEventCallback(OnEvent);
}
void PluginUnload() {
  gHeld->Get<IUnityGraphics>()->UnregisterDeviceEventCallback(OnEvent);
}

TEST(Unity, InterfacesByGuidAndAbsentOnes) {
  ctl::Unity::reset();
  IUnityInterfaces* ifs = ctl::Unity::interfaces();
  auto* g = reinterpret_cast<IUnityGraphics*>(ifs->GetInterfaceSplit(0x7CBA0A9CA4DDB544ull, 0x8C5AD4926EB17B11ull));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g, ctl::Unity::graphics());
  EXPECT_EQ(g->GetRenderer(), kUnityGfxRendererD3D11);
  auto* d3d = reinterpret_cast<IUnityGraphicsD3D11*>(
      ifs->GetInterface(UnityInterfaceGUID{0xAAB37EF87A87D748ull, 0xBF76967F07EFB177ull}));
  ASSERT_NE(d3d, nullptr);
  EXPECT_EQ(d3d->GetDevice(), nullptr);
  FakeDevice dev;
  ctl::Unity::setDevice(reinterpret_cast<ID3D11Device*>(&dev));
  EXPECT_EQ(d3d->GetDevice(), reinterpret_cast<ID3D11Device*>(&dev));
  ctl::Unity::setRenderer(kUnityGfxRendererNull);
  EXPECT_EQ(g->GetRenderer(), kUnityGfxRendererNull);

  ctl::Unity::setAbsent<IUnityGraphicsD3D11>();
  EXPECT_EQ(ifs->Get<IUnityGraphicsD3D11>(), nullptr);
  EXPECT_EQ(ifs->GetInterfaceSplit(1, 2), nullptr);
  auto lookups = ctl::Unity::lookups();
  ASSERT_EQ(lookups.size(), 4u);
  EXPECT_EQ(lookups[3], (UnityInterfaceGUID{1, 2}));
}

TEST(Unity, DeviceEventsOnTheClientsThread) {
  ctl::Unity::reset();
  gEvents.clear();
  ctl::Unity::ClientThread main("main"), render("render");
  ctl::Unity::Plugin plugin{PluginLoad, PluginUnload};
  ctl::Unity::loadPlugin(plugin, main);
  ASSERT_EQ(ctl::Unity::callbacks().size(), 1u);
  ctl::Unity::fireDeviceEvent(kUnityGfxDeviceEventInitialize, render);
  ctl::Unity::fireDeviceEvent(kUnityGfxDeviceEventShutdown, main);
  ASSERT_EQ(gEvents.size(), 2u);
  EXPECT_EQ(gEvents[0], std::make_pair(0, render.id()));
  EXPECT_EQ(gEvents[1], std::make_pair(1, main.id()));
  ctl::Unity::unloadPlugin(plugin, main);
  EXPECT_TRUE(ctl::Unity::callbacks().empty());
  ctl::Unity::fireDeviceEvent(kUnityGfxDeviceEventInitialize);
  EXPECT_EQ(gEvents.size(), 2u);

  int seen = -1;
  static int* out = nullptr;
  out = &seen;
  ctl::Unity::renderEvent([](int id) { *out = id; }, 9, render);
  EXPECT_EQ(seen, 9);
}

}  // namespace
