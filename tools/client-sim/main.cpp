// client-sim: does with libPaneforge.so what the 3D client does. It loads the
// plug-in with dlopen, supplies the Unity interfaces and a Direct3D 11 device,
// calls the exports in the client's order with a PaneforgeParams block, and
// prints the progress codes, messages and message boxes it receives.
//
// It starts the virtual display driver's host (w32sim-driverhost) first, so the
// engine brings its virtual monitor up against the real driver, and prints that
// monitor while the engine runs and after it finalised.
//
// The scenario's windows marked for capture live in this process with their content: it captures
// each into a texture of its own device, takes the virtual monitor's shared texture, has the driver
// host present the scenario's frames on the virtual monitor, issues render events and writes every
// texture as a PNG ("window-<id>.png", "virtual-monitor.png", with "index.json") into the output
// folder it prints.
//
//   client-sim [--scenario FILE] [--plugin PATH] [--root DIR] [--print-scenario]
//              [--driver-host PATH | --no-driver] [--out DIR]
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "desktop.h"
#include "plugin.h"
#include "common/data_folder.h"
#include "paneforge/paneforge.h"
#include "scenario.h"
#include "session.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/driverhost_process.h"
#include "w32/ctl/display.h"
#include "w32/ctl/driverhost.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/shell.h"
#include "w32/ctl/unity.h"
#include "w32/ctl/window.h"
#include "w32/sim/proc.h"
#include "w32/clock.h"
#include "w32/knownfolders.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/d3d11.h"
#include "w32/display.h"
#include "w32/registry.h"
#include "w32/errors.h"
#include "w32/window.h"
#include "w32/strings.h"
#include "w32/thread.h"

namespace fs = std::filesystem;
using w32::ctl::Unity;

namespace {

struct Options {
  std::string scenarioFile;
  std::string pluginPath;
  std::string root;
  bool printScenario = false;
  std::string driverHostPath;
  bool noDriver = false;
  // Started by the watchdog ("-autorun"): the client of a whole session on the machine's own root.
  bool session = false;
  std::string outDir;
};

void Usage() {
  std::printf(
      "usage: client-sim [--scenario FILE] [--plugin PATH] [--root DIR] [--print-scenario] "
      "[--driver-host PATH | --no-driver] [--out DIR]\n");
}

// The scenario's text: the file given, else the embedded default.
std::string ScenarioText(const Options& opt) {
  std::string text = clientsim::DefaultScenarioText();
  if (!opt.scenarioFile.empty()) {
    std::ifstream in(opt.scenarioFile);
    if (!in) throw std::runtime_error("cannot read " + opt.scenarioFile);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  return text;
}

// The client's graphics: renderer and device.
struct Graphics {
  w32::ID3D11Device* device = nullptr;
  w32::ID3D11DeviceContext* context = nullptr;
};

Graphics StartGraphics(const clientsim::Scenario& scenario) {
  Graphics g;
  Unity::reset();
  if (scenario.renderer == "d3d11") {
    Unity::setRenderer(w32::kUnityGfxRendererD3D11);
    w32::HRESULT hr = w32::D3D11CreateDevice(nullptr, w32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                             w32::D3D11_SDK_VERSION, &g.device, nullptr, &g.context);
    if (w32::FAILED(hr)) {
      std::printf("[client-sim] D3D11CreateDevice failed (0x%08x): running with a null device\n",
                  static_cast<unsigned>(hr));
      g.device = nullptr;
    }
    Unity::setDevice(g.device);
    std::printf("[client-sim] renderer 2 (Direct3D 11), device %s\n", g.device ? "created" : "null");
  } else {
    Unity::setRenderer(w32::kUnityGfxRendererNull);
    std::printf("[client-sim] renderer 4 (null), no device\n");
  }
  return g;
}

// The engine's settings as the client fills them from the scenario.
PaneforgeParams EngineParams(const clientsim::Scenario& scenario, bool ownWindows) {
  PaneforgeParams params = PaneforgeParamsDefaults();
  params.asyncInit = scenario.asyncInit;
  params.deferSecondPhase = scenario.deferSecondPhase;
  params.asyncEvents = &clientsim::OnAsyncEvent;
  params.messageCallback = &clientsim::OnMessage;
  if (scenario.refreshRate) params.refreshRate = *scenario.refreshRate;
  if (scenario.initWindowManager) params.initWindowManager = *scenario.initWindowManager;
  if (scenario.initInput) params.initInput = *scenario.initInput;
  if (scenario.initPower) params.initPower = *scenario.initPower;
  if (scenario.initDesktopMonitors) params.initDesktopMonitors = *scenario.initDesktopMonitors;
  if (ownWindows) params.includeOwnProcessWindows = true;
  return params;
}

// PFInitialize on the main thread, then the second phase the scenario asks for: called at once
// when deferred, waited for when asynchronous.
bool InitializeEngine(const clientsim::Exports& pf, const clientsim::Scenario& scenario, const PaneforgeParams& params,
                      Unity::ClientThread& mainThread) {
  bool initialized = false;
  mainThread.run([&] { initialized = pf.PFInitialize(scenario.sessionName.c_str(), &params); });
  std::printf("[main] PFInitialize(\"%s\") -> %s\n", scenario.sessionName.c_str(), initialized ? "true" : "false");

  if (initialized && scenario.deferSecondPhase) {
    bool second = false;
    mainThread.run([&] { second = pf.RurPostGlassesInitialization(); });
    std::printf("[main] RurPostGlassesInitialization -> %s\n", second ? "true" : "false");
  }
  if (initialized && scenario.asyncInit) {
    auto& received = clientsim::g_received;
    std::unique_lock lk(received.mutex);
    bool done = received.changed.wait_for(lk, std::chrono::seconds(30), [&] {
      const auto& codes = received.codes;
      return std::find(codes.begin(), codes.end(), PF_ASYNC_INIT_COMPLETE) != codes.end();
    });
    std::printf("[client-sim] asynchronous second phase %s\n", done ? "completed" : "did not complete within 30 s");
  }
  return initialized;
}

// The window list reports its first enumeration within about a second (21 idle passes).
void PrintInitialEnumeration() {
  std::unique_lock lk(clientsim::g_received.mutex);
  bool done =
      clientsim::g_received.changed.wait_for(lk, std::chrono::seconds(10), [] { return clientsim::g_initEnumerationDone; });
  if (!done) std::printf("[windows] no initial enumeration within 10 s\n");
  clientsim::PrintListed();
}

void PrintShell() {
  auto shell = w32::ctl::Shell::state();
  if (shell.contains("wallpapers"))
    for (auto& [monitor, file] : shell["wallpapers"].items())
      std::printf("[shell] wallpaper of %s: %s\n", monitor.c_str(), file.get<std::string>().c_str());
  std::printf("[shell] window arranging %s\n", shell.value("winArranging", true) ? "on" : "off");
}

// The driver host the engine's virtual monitor runs against: the machine's own in a session,
// none with --no-driver, else started beside this program (or the one given).
void StartDriverHost(const Options& opt, w32::ctl::DriverHostProcess& host) {
  if (opt.session) {
    std::printf("[driver host] the machine's own (session)\n");
  } else if (opt.noDriver) {
    std::printf("[driver host] not started (--no-driver)\n");
  } else {
    std::string hostPath = opt.driverHostPath.empty() ? w32::ctl::DriverHostProcess::BesideSelf() : opt.driverHostPath;
    if (!host.Start(hostPath, {}, std::chrono::seconds(15), true))
      throw std::runtime_error("the driver host " + hostPath + " did not start");
  }
}

// Once the plug-in is unloaded: the driver host stopped, the message boxes, the plug-in's log and
// the progress codes.
void PrintAfterTheRun(w32::ctl::DriverHostProcess& host) {
  if (host.running()) {
    const int status = host.Stop();
    std::printf("[driver host] stopped (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  clientsim::PrintMessageBoxes();
  clientsim::PrintPluginLog();
  std::lock_guard lk(clientsim::g_received.mutex);
  std::string codes;
  for (int c : clientsim::g_received.codes) codes += (codes.empty() ? "" : ", ") + std::to_string(c);
  std::printf("[client-sim] progress codes [%s]; %d messages\n", codes.c_str(), clientsim::g_received.messages);
}

int Run(const Options& opt) {
  const std::string text = ScenarioText(opt);
  if (opt.printScenario) {
    std::printf("%s\n", text.c_str());
    return 0;
  }
  clientsim::Scenario scenario = clientsim::ParseScenario(text);
  std::printf("[client-sim] scenario %s\n", opt.scenarioFile.empty() ? "(embedded default)" : opt.scenarioFile.c_str());

  // In a session the machine is the launcher's: its monitors, users and programs stay as they are.
  if (!opt.session) {
    clientsim::SeedDesktop(scenario);
    w32::ctl::Shell::seedDesktopDefaults();
  }
  clientsim::OwnWindows own(scenario.windows);
  for (const auto& w : own.windows())
    std::printf("[desktop] window \"%s\" (%s, this process) %dx%d hwnd=%p with its content\n",
                w.entry->title.c_str(), w.entry->className.c_str(), w.width, w.height, static_cast<void*>(w.hwnd));
  const std::string outDir =
      own.windows().empty() && scenario.frames.empty()
          ? std::string()
          : clientsim::MakeOutDir(opt.session && opt.outDir.empty() ? clientsim::SessionOutDir() : opt.outDir);

  w32::ctl::DriverHostProcess host;
  StartDriverHost(opt, host);

  Graphics graphics = StartGraphics(scenario);

  std::string pluginPath = opt.pluginPath.empty() ? clientsim::DefaultPluginPath() : opt.pluginPath;
  void* lib = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error(fmt::format("dlopen {} failed: {}", pluginPath, dlerror()));
  std::printf("[client-sim] loaded %s\n", pluginPath.c_str());
  clientsim::Exports pf = clientsim::Resolve(lib);

  Unity::ClientThread mainThread("main");
  Unity::ClientThread renderThread("render");
  mainThread.run([] { w32::SetThreadDescription(w32::GetCurrentThread(), u"main"); });
  renderThread.run([] { w32::SetThreadDescription(w32::GetCurrentThread(), u"render"); });
  const Unity::Plugin plugin = clientsim::UnityPlugin(pf);

  Unity::loadPlugin(plugin, mainThread);
  std::printf("[main] UnityPluginLoad\n");
  mainThread.run([&] { pf.PFSetMainThread(); });
  std::printf("[main] PFSetMainThread\n");

  const PaneforgeParams params = EngineParams(scenario, !own.windows().empty());
  // The user's desktop is saved before the engine changes it.
  clientsim::SessionReport report;
  if (opt.session) clientsim::SaveUserDesktop(lib, mainThread, report);
  const bool initialized = InitializeEngine(pf, scenario, params, mainThread);

  // The shell's taskbars, one per monitor now on the desktop, the virtual one included.
  auto taskbars = w32::ctl::Shell::seedTaskbars();
  clientsim::PrintVirtualMonitor("after initialisation");

  PFRenderEventFunc renderEvent = nullptr;
  mainThread.run([&] { renderEvent = pf.RurGetRenderEventFunc(); });
  for (int frame = 0; frame < scenario.renderFrames; ++frame) Unity::renderEvent(renderEvent, 1, renderThread);
  std::printf("[render] %d render events\n", scenario.renderFrames);
  if (initialized) {
    // The taskbar hider looks every 500 ms; give it one pass.
    w32::Sleep(700);
    clientsim::PrintTaskbars("while running", taskbars);
  }

  if (initialized) PrintInitialEnumeration();
  clientsim::PerceptionClient perception;
  if (opt.session && initialized) clientsim::StartPerception(perception, report);
  if (initialized && graphics.device && !outDir.empty())
    clientsim::CaptureAndWrite(pf, scenario, own, graphics.device, mainThread, renderThread, renderEvent,
                               !opt.noDriver && !opt.session, outDir, opt.session);

  if (opt.session) {
    report.pngFolder = outDir;
    clientsim::ReplayImu(perception, report);
    clientsim::WriteReport(report);
    clientsim::CloseWhenTheGlassesLeave(renderEvent, renderThread, perception);
  }

  mainThread.run([&] { pf.PFFinalize(); });
  std::printf("[main] PFFinalize\n");
  clientsim::PrintTaskbars("after PFFinalize", taskbars);
  clientsim::PrintVirtualMonitor("after PFFinalize");
  PrintShell();
  Unity::fireDeviceEvent(w32::kUnityGfxDeviceEventShutdown, renderThread);
  std::printf("[render] device shutdown event\n");
  if (opt.session) clientsim::SendToWatchdog("ShutdownProgress", "QUITTING");
  Unity::unloadPlugin(plugin, mainThread);
  std::printf("[main] UnityPluginUnload\n");

  PrintAfterTheRun(host);
  if (graphics.context) graphics.context->Release();
  if (graphics.device) graphics.device->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scenario")
      opt.scenarioFile = value();
    else if (a == "--plugin")
      opt.pluginPath = value();
    else if (a == "--root")
      opt.root = value();
    else if (a == "--print-scenario")
      opt.printScenario = true;
    else if (a == "--driver-host")
      opt.driverHostPath = value();
    else if (a == "--no-driver")
      opt.noDriver = true;
    else if (a == "--out")
      opt.outDir = value();
    else if (a == "-autorun")
      opt.session = true;
    else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  // Started by the watchdog, the client has no console: its output goes beside its report.
  if (opt.session && std::getenv("W32SIM_ROOT")) {
    const fs::path folder = fs::path(std::getenv("W32SIM_ROOT")) / "client-sim";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string log = (folder / (std::to_string(getpid()) + ".log")).string();
    if (!std::freopen(log.c_str(), "w", stdout)) std::perror("freopen");
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // A fresh modelled machine unless the caller names one.
  fs::path freshRoot;
  if (!opt.root.empty()) {
    w32::sim::SetEnvironment("W32SIM_ROOT", opt.root.c_str());
  } else if (!std::getenv("W32SIM_ROOT")) {
    std::string tmpl = (fs::temp_directory_path() / "client-sim-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    freshRoot = tmpl;
    w32::sim::SetEnvironment("W32SIM_ROOT", tmpl.c_str());
  }
  int rc = 1;
  try {
    rc = Run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client-sim: %s\n", e.what());
    rc = 1;
  }
  if (!freshRoot.empty()) w32::sim::RemoveRoot(freshRoot);
  return rc;
}
