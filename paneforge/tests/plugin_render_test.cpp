// The Unity entry points and the render interface: renderer 2 gets the
// client's device, renderer 4 gets nothing, and the device-shutdown event
// finalises the engine.
#include <gtest/gtest.h>

#include "kernel/render_api.h"
#include "manual_clock_run.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "plugin/plugin_exports.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "w32/ctl/display.h"
#include "w32/ctl/unity.h"
#include "w32/d3d11.h"

namespace pf = paneforge;
using w32::ctl::Unity;

namespace {

class EngineRender : public ::testing::Test {
 protected:
  void SetUp() override {
    w32::ctl::display::SeedLaptop();  // the GPU adapter the device is made on
    Unity::reset();
    pf::SetComponentFactory(pf::ProductComponents());
  }
  void TearDown() override {
    // The client's order at exit: device shutdown, then unload.
    Unity::fireDeviceEvent(w32::kUnityGfxDeviceEventShutdown);
    UnityPluginUnload();
    if (context_) context_->Release();
    if (device_) device_->Release();
  }
  void Load() { UnityPluginLoad(reinterpret_cast<::IUnityInterfaces*>(Unity::interfaces())); }
  w32::ID3D11Device* MakeDevice() {
    EXPECT_EQ(w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                     w32::D3D11_SDK_VERSION, &device_, nullptr, &context_),
              w32::S_OK);
    return device_;
  }
  std::string RurLog() { return pf::ReadTextFile(pf::JoinPath(pf::GetDataFolder(), u"rur.log")); }

  testsupport::ScopedSimRoot root_;
  w32::ID3D11Device* device_ = nullptr;
  w32::ID3D11DeviceContext* context_ = nullptr;
};

TEST_F(EngineRender, Direct3D11RendererGetsTheRenderInterfaceAndDevice) {
  auto* device = MakeDevice();
  Unity::setRenderer(w32::kUnityGfxRendererD3D11);
  Unity::setDevice(device);
  Load();
  ASSERT_EQ(Unity::callbacks().size(), 1u);
  EXPECT_EQ(pf::CurrentRendererType(), 2);
  auto api = pf::GetRenderAPI();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->GetDevice(), device);
  EXPECT_EQ(pf::GetUnityD3D11Device(), device);
  std::string log = RurLog();
  EXPECT_NE(log.find("UnityPluginLoad called"), std::string::npos) << log;
  EXPECT_NE(log.find("OnGraphicsDeviceEvent: 0"), std::string::npos) << log;
}

TEST_F(EngineRender, OtherRenderersGetNoRenderInterface) {
  Unity::setRenderer(w32::kUnityGfxRendererNull);
  Unity::setDevice(MakeDevice());
  Load();
  EXPECT_FALSE(pf::GetRenderAPI());
  EXPECT_EQ(pf::CurrentRendererType(), 4);
}

TEST_F(EngineRender, MissingD3D11InterfaceLeavesTheDeviceNull) {
  Unity::setRenderer(w32::kUnityGfxRendererD3D11);
  Unity::setDevice(MakeDevice());
  Unity::setAbsent<w32::IUnityGraphicsD3D11>();
  Load();
  auto api = pf::GetRenderAPI();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->GetDevice(), nullptr);
  EXPECT_EQ(pf::GetUnityD3D11Device(), nullptr);
}

TEST_F(EngineRender, DeviceShutdownFinalisesTheEngineAndDropsTheInterface) {
  Unity::setRenderer(w32::kUnityGfxRendererD3D11);
  Unity::setDevice(MakeDevice());
  Load();
  PaneforgeParams p = PaneforgeParamsDefaults();
  // No driver runs here: the start fails (after its retries) and the engine stays.
  bool started = true;
  testsupport::RunOnManualClock([&] { started = PFInitialize("", &p); });
  EXPECT_FALSE(started);
  ASSERT_TRUE(pf::HasEngine());

  testsupport::LogCapture logs("RUR");
  Unity::ClientThread render("render");
  Unity::fireDeviceEvent(w32::kUnityGfxDeviceEventShutdown, render);
  EXPECT_FALSE(pf::HasEngine());
  EXPECT_FALSE(pf::GetRenderAPI());
  EXPECT_EQ(pf::CurrentRendererType(), 4);
  EXPECT_TRUE(logs.containsInOrder({"[RUR] [debug] OnGraphicsDeviceEvent: 1", "[RUR] [debug] PFFinalize started",
                                    "[RUR] [debug] PFFinalize running", "[RUR] [debug] PFFinalize ended"}))
      << logs.dump();

  logs.clear();
  PFFinalize();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[RUR] [debug] PFFinalize started"});
}

TEST_F(EngineRender, UnloadUnregistersTheDeviceCallback) {
  Load();
  ASSERT_EQ(Unity::callbacks().size(), 1u);
  UnityPluginUnload();
  EXPECT_TRUE(Unity::callbacks().empty());
  EXPECT_NE(RurLog().find("PF::UnityPluginUnload"), std::string::npos);
}

TEST_F(EngineRender, MainThreadIsRecorded) {
  Unity::ClientThread main("main");
  main.run([] { PFSetMainThread(); });
  EXPECT_EQ(pf::MainThreadId(), main.id());
}

}  // namespace
