// A client that exits without PFFinalize: the engine does no teardown at process exit (on Windows
// that would run under the loader lock after the engine's threads were killed); the cleanup tool
// puts the desktop back, as after a crash. An exit while captures run ends as cleanly.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "capture/capture_session.h"
#include "capture/wgc_session.h"
#include "testsupport/client_child.h"
#include "client_texture.h"
#include "export_engine.h"
#include "kernel/plugin_state.h"
#include "fixed_render_api.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/painter_process.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/process.h"
#include "w32/ctl/window.h"
#include "w32/d3d11.h"
#include "w32/display.h"
#include "w32/wgc.h"

namespace pf = paneforge;

namespace {

std::atomic<bool> g_tornDown{false};

// The virtual display whose teardown steps are what an exit must not run.
class MarkingVd final : public pf::VirtualDisplayComponent {
 public:
  bool ActivateVD(std::int32_t) override { return true; }
  bool Virelithify() override { return true; }
  void Unvirelithify(bool) override { g_tornDown = true; }
  void TurnItOff() override { g_tornDown = true; }
  nlohmann::json ToJson() override { return nlohmann::json::object(); }
  bool Configured() const override { return true; }
  w32::RECT MonitorRect() const override { return {0, 0, 2880, 1800}; }
};

// Registered before the engine exists, so it runs after anything the engine leaves to exit.
void ReportAtExit() {
  std::fputs(g_tornDown.load() ? "teardown ran at exit\n" : "no teardown at exit\n", stderr);
  std::fflush(stderr);
}

[[noreturn]] void InitializeAndExit() {
  std::atexit(&ReportAtExit);
  const w32::DWORD app = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\app.exe");
  w32::ctl::SeededWindows::seed(app, {.className = u"AppWindowClass", .title = u"Editor"});
  exporttest::EngineParts parts;
  auto f = exporttest::Factory(parts);
  f.virtualDisplay = [](const std::string&, const pf::VirtualDisplayParams&) {
    return std::unique_ptr<pf::VirtualDisplayComponent>(std::make_unique<MarkingVd>());
  };
  pf::SetComponentFactory(f);
  PaneforgeParams p = PaneforgeParamsDefaults();
  p.deferSecondPhase = false;
  p.initInput = false;
  p.initDesktopMonitors = false;
  if (!PFInitialize("", &p)) std::_Exit(3);
  std::exit(0);
}

std::atomic<int> g_framesCopied{0};
void CountFrame(std::int32_t) { ++g_framesCopied; }

// Where the client calls exit: from a thread of its own, or from a frame handler on the capture
// framework's thread.
enum class ExitFrom { SideThread, FrameHandler };
std::atomic<bool> g_exitInHandler{false};

// The engine captures the painter's window through the capture framework, its list thread runs,
// pools of the painter's window and of the primary monitor take frames too, and the client exits
// while the painter keeps repainting; the client's own copy-pass thread is stopped first.
[[noreturn]] void CaptureAndExit(w32::HWND painted, ExitFrom from) {
  auto* device = new w32::ComPtr<w32::ID3D11Device>;  // the client's device, with it to the end
  if (testsupport::UseNewRenderDevice(*device) != w32::S_OK) std::_Exit(3);
  exporttest::EngineParts parts;
  pf::SetComponentFactory(exporttest::Factory(parts));
  PaneforgeParams p = PaneforgeParamsDefaults();
  p.deferSecondPhase = false;
  p.startWindowListThread = true;
  p.initInput = false;
  p.initDesktopMonitors = false;
  if (!PFInitialize("", &p)) std::_Exit(3);
  // The engine's capture session of the painter's window (kept to the end, as the engine keeps
  // its sessions), its frames copied into a texture.
  auto& capture = *new std::shared_ptr<pf::WindowCaptureSessionBase>(
      pf::WindowCaptureSessionWGC::CreateFromWindow(7, painted, device->Get()));
  if (capture->IsNull()) std::_Exit(4);
  auto& target = *new w32::ComPtr<w32::ID3D11Texture2D>(
      testsupport::MakeClientTexture(device->Get(), capture->Width(), capture->Height()));
  capture->SetTargetTexture(target.Get());
  pf::GetClientCallbacks().frameCopied.Set(&CountFrame);
  capture->StartCapture(true);

  using namespace w32::wgc;
  IDirect3DDevice direct3d;
  w32::ComPtr<w32::IDXGIDevice> dxgi;
  if ((*device)->QueryInterface(w32::iid_of<w32::IDXGIDevice>(), reinterpret_cast<void**>(dxgi.GetAddressOf())) < 0 ||
      CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), &direct3d) < 0)
    std::_Exit(6);
  w32::ComPtr<IGraphicsCaptureItemInterop> interop;
  if (GetActivationFactory(u"Windows.Graphics.Capture.GraphicsCaptureItem", w32::iid_of<IGraphicsCaptureItemInterop>(),
                           reinterpret_cast<void**>(interop.GetAddressOf())) < 0)
    std::_Exit(7);
  // Pools of the painter's window and of the primary monitor of the client's own, which go with
  // the static destructors at exit.
  static std::atomic<int> poolFrames{0};
  static std::vector<std::pair<Direct3D11CaptureFramePool, GraphicsCaptureSession>> pools;
  const w32::HMONITOR primary = w32::MonitorFromPoint({0, 0}, w32::MONITOR_DEFAULTTOPRIMARY);
  for (int i = 0; i < 6; ++i) {
    GraphicsCaptureItem item{nullptr};
    if ((i % 2 ? interop->CreateForWindow(painted, &item) : interop->CreateForMonitor(primary, &item)) < 0)
      std::_Exit(7);
    auto pool = Direct3D11CaptureFramePool::CreateFreeThreaded(direct3d, DirectXPixelFormat::B8G8R8A8UIntNormalized,
                                                               2, item.Size());
    pool.FrameArrived([](const Direct3D11CaptureFramePool& sender) {
      if (auto frame = Direct3D11CaptureFramePool(sender).TryGetNextFrame()) {
        ++poolFrames;
        // One handler exits: glibc's exit is not safe to call from two threads at once (the
        // second walks the handler list the first frees), as the CRT's, which locks, is.
        static std::atomic<bool> exiting{false};
        if (g_exitInHandler && !exiting.exchange(true)) std::exit(0);
        usleep(100000);  // the frame's work takes a while: the exit may come meanwhile
        frame.Close();
      }
    });
    auto session = pool.CreateCaptureSession(item);
    session.StartCapture();
    pools.emplace_back(std::move(pool), std::move(session));
  }

  std::atomic<bool> stop{false};
  std::thread copies([&] {
    while (!stop) {
      pf::ProcessCapturingInstances();
      usleep(1000);
    }
  });
  testsupport::AwaitOrQuit([&] { return g_framesCopied.load() >= 3 && poolFrames.load() >= 18; }, 8);
  stop = true;
  copies.join();
  if (from == ExitFrom::FrameHandler)
    g_exitInHandler = true;
  else
    std::thread([] { std::exit(0); }).detach();
  for (;;) pause();
}

}  // namespace

TEST(ProcessExit, AnExitWhileCapturesRunEndsClean) {
  for (const auto& [from, name] : {std::pair{ExitFrom::SideThread, "exit from a side thread"},
                                   std::pair{ExitFrom::FrameHandler, "exit from a frame handler"}}) {
    SCOPED_TRACE(name);
    testsupport::ScopedSimRoot root;
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    testsupport::PainterProcess painter(400, 300);
    ASSERT_TRUE(painter.Send("flood 1000000"));
    const testsupport::ClientRun run =
        testsupport::RunClient([&, from = from] { CaptureAndExit(painter.hwnd(), from); }, 300);
    const std::string& text = run.text;
    ASSERT_TRUE(run.ended && WIFEXITED(run.status))
        << (run.ended ? "" : "the client never finished its exit\n") << "signal "
        << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0) << "\n" << testsupport::Findings(text);
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << testsupport::Findings(text);
    EXPECT_EQ(text.find("==ERROR"), std::string::npos) << testsupport::Findings(text);
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << testsupport::Findings(text);
    w32::ctl::display::Reset();
  }
}

TEST(ProcessExit, AnExitWithoutPFFinalizeTearsNothingDown) {
  testsupport::ScopedSimRoot root;
  w32::ctl::display::Reset();
  w32::ctl::display::SeedLaptop();
  // The client is a child of this test; its standard error goes to a file read afterwards
  // (60 s of real time at most).
  const testsupport::ClientRun run = testsupport::RunClient(InitializeAndExit, 60);
  ASSERT_GE(run.out, 0);
  ASSERT_GE(run.child, 0);
  const std::string& text = run.text;
  const bool ended = run.ended;
  const int status = run.status;
  const std::string tail = text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  ASSERT_TRUE(ended) << "the client never finished its exit\n" << tail;
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << tail;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("no teardown at exit"), std::string::npos) << testsupport::Findings(text);
  w32::ctl::display::Reset();
}
