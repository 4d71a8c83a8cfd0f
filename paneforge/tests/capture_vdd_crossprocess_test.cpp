// The virtual monitor's texture across processes: the engine's side in this process, the driver in
// the driver host program. A frame the host presents reaches the client's texture byte for byte,
// and an index created again is re-opened by the driver after the next announcement.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/shared_texture.h"
#include "capture/vdd_session.h"
#include "fixed_render_api.h"
#include "kernel/render_api.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "paneforge/paneforge.h"
#include "testsupport/driver_host_process.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virtual_display/driver_client.h"
#include "w32/ctl/d3d11.h"
#include "w32/d3d11.h"
#include "w32/files.h"

namespace pf = paneforge;
using namespace w32;
using json = nlohmann::json;

namespace {

constexpr UINT kWidth = 2880, kHeight = 1800;

// The driver's log lines that equal `text`.
int DriverLogged(const std::string& text) {
  std::ifstream in(NativePath(u"C:\\ProgramData\\Quorvane\\VirtualDisplay\\vdlog.txt"));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    auto p = line.find("] ");
    if ((p != std::string::npos && line.substr(p + 2) == text) || line == text) ++n;
  }
  return n;
}

// A frame as the host paints it from its command: the fill, then each rectangle.
struct Frame {
  std::uint8_t fill[4];
  struct Rect {
    UINT l, t, r, b;
    std::uint8_t c[4];
  };
  std::vector<Rect> rects;
  json Command() const {
    json rs = json::array();
    for (const auto& r : rects) rs.push_back({r.l, r.t, r.r, r.b, {r.c[0], r.c[1], r.c[2], r.c[3]}});
    return {{"cmd", "present"}, {"connector", 0}, {"width", kWidth}, {"height", kHeight},
            {"fill", {fill[0], fill[1], fill[2], fill[3]}}, {"rects", rs}};
  }
  std::vector<std::uint8_t> Pixels() const {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], fill, 4);
    for (const auto& r : rects)
      for (UINT y = r.t; y < r.b; ++y)
        for (UINT x = r.l; x < r.r; ++x) std::memcpy(&px[(static_cast<std::size_t>(y) * kWidth + x) * 4], r.c, 4);
    return px;
  }
};

class VddAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateDirectoryW(u"C:\\ProgramData", nullptr);
    ctl::D3D11::SeedAdapter(kGpu, "GPU Arc B", 0x8086);
    ASSERT_TRUE(host_.Start());
    ASSERT_EQ(testsupport::UseNewRenderDevice(device_), S_OK);
    // One monitor of the virtual monitor's size, as the engine asks for it, with its swap chain.
    pf::vdd::EnableMonitorRequest req;
    std::memset(&req, 0, sizeof req);
    req.monitorCount = 1;
    req.adapterLuid = kGpu;
    req.targets[0] = {kWidth, kHeight, 60};
    auto r = pf::vdd::DriverIoControl(pf::vdd::IOCTL_ENABLE_MONITOR, &req, sizeof req, nullptr, 0);
    ASSERT_TRUE(r.succeeded);
    ASSERT_EQ(host_.Command({{"cmd", "assign"}, {"connector", 0}})["status"], 0);
  }
  void TearDown() override {
    if (session_) session_->Finalize();
    session_.reset();
    pf::CloseSharedTextureHandles();
    pf::SetRenderAPI(nullptr);
    host_.Stop();
  }
  ComPtr<ID3D11Texture2D> Create() {
    ComPtr<ID3D11Texture2D> t;
    t.Attach(static_cast<ID3D11Texture2D*>(RurCreateSharedTexture(0, kWidth, kHeight)));
    return t;
  }
  // Sets the texture and waits for the session's first announcement to reach the driver.
  void Target(ID3D11Texture2D* t, testsupport::LogCapture& logs, int announcements) {
    ASSERT_TRUE(session_->SetTargetTexture(t));
    ASSERT_TRUE(testsupport::Eventually([&] {
      int ok = 0;
      for (const auto& l : logs.lines()) ok += l.find("Driver republish IOCTL attempt 1 -> ok") != std::string::npos;
      return ok >= announcements;
    }));
  }
  bool Present(const Frame& f, std::uint64_t count) {
    if (host_.Command(f.Command())["ok"] != true) return false;
    return host_.Command({{"cmd", "waitFinished"}, {"connector", 0}, {"count", count}})["ok"] == true;
  }

  static constexpr LUID kGpu{0x5001, 0};
  testsupport::ScopedSimRoot root_;
  testsupport::DriverHostProcess host_{VDD_HOST_PATH, VDD_DRIVER_PATH};
  ComPtr<ID3D11Device> device_;
  std::shared_ptr<pf::WindowCaptureSessionBase> session_;
};

TEST_F(VddAcrossProcesses, PresentedFramesReachTheClientsTextureAndAnIndexCanBeCreatedTwice) {
  testsupport::LogCapture logs;
  auto first = Create();
  ASSERT_TRUE(first);
  session_ = pf::MultiDisplayCaptureVDD::CreateFromMonitor(7, nullptr, device_.Get(), 60);
  Target(first.Get(), logs, 1);

  const Frame one{{10, 20, 30, 255}, {{100, 100, 900, 600, {0, 0, 255, 255}}, {2000, 1500, 2880, 1800, {1, 2, 3, 4}}}};
  ASSERT_TRUE(Present(one, 1));
  EXPECT_GE(DriverLogged("Driver: Successfully opened shared target texture Global\\VirelithDevozeVDD0"), 1);
  EXPECT_TRUE(ctl::D3D11::ReadTexture(first.Get()) == one.Pixels());

  // The index again, while the client and the driver still hold the first texture.
  const int opened = DriverLogged("Driver: Successfully opened shared target texture Global\\VirelithDevozeVDD0");
  auto second = Create();
  ASSERT_TRUE(second);
  Target(second.Get(), logs, 2);
  const Frame two{{200, 100, 50, 255}, {{0, 0, 10, 10, {255, 255, 255, 255}}}};
  ASSERT_TRUE(Present(two, 2));
  EXPECT_GT(DriverLogged("Driver: Successfully opened shared target texture Global\\VirelithDevozeVDD0"), opened);
  EXPECT_TRUE(ctl::D3D11::ReadTexture(second.Get()) == two.Pixels());
  // The first texture keeps the frame it had.
  EXPECT_TRUE(ctl::D3D11::ReadTexture(first.Get()) == one.Pixels());
}

}  // namespace
