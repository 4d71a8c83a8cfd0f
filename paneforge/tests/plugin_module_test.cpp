// The built plug-in, loaded as the client loads it, keeps its code loaded while a thread it let go
// inside the client's callback still runs: the client's FreeLibrary after PFFinalize leaves it
// loaded (neither detached nor unmapped), and the thread's own hold on it goes once it has ended.
// This program exports the platform layer, so the plug-in's platform calls (module registry,
// touchpad input) are this program's. (The Linux build's plug-in carries unique symbols, which the
// loader never unmaps; the module's references are what the test follows.)
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/client_child.h"
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PF_TEST_LSAN 1
#include <sanitizer/lsan_interface.h>
#endif
#endif
#include "paneforge/contracts/input.h"
#include "paneforge/paneforge.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/hid.h"
#include "w32/ctl/module.h"
#include "w32/module.h"

namespace hid = w32::ctl::hid;

namespace {

// The client's lock, as a flag under a mutex.
std::mutex g_clientMutex;
std::condition_variable g_released;
bool g_held = false;
std::atomic<std::thread::id> g_holder{};
std::atomic<int> g_entered{0}, g_returned{0};

// The client's gesture callback takes the lock the client holds across PFFinalize (the ended
// swipe PFFinalize hands over on the client's own thread needs no lock then).
void OnGesture(PFTouchpadGestureEvent) {
  if (g_holder.load() == std::this_thread::get_id()) return;
  ++g_entered;
  {
    std::unique_lock lk(g_clientMutex);
    g_released.wait_for(lk, std::chrono::seconds(60), [] { return !g_held; });
  }
  ++g_returned;
}

bool Mapped() {
  void* h = dlopen(PF_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The client; the child says which step failed by its exit code. It ends with _exit: what a let-go
// plug-in left allocated is no leak of the program's.
[[noreturn]] void ClientChild() {
  dup2(2, 1);  // the plug-in's log lines with the rest
  w32::ctl::Clock::scaled(50);  // the failed activation's retries, quickly
  w32::ctl::display::Reset();
  w32::ctl::display::SeedLaptop();
  hid::ClearDevices();
  hid::Device pad = hid::PrecisionTouchpad(5);
  const w32::HANDLE device = hid::AddDevice(pad);
  w32::ctl::Modules::addFile(u"Paneforge.dll", PF_PLUGIN_PATH);
  w32::HMODULE plugin = w32::LoadLibraryW(u"Paneforge.dll");
  if (!plugin) _exit(10);
  auto init = reinterpret_cast<bool (*)(const char*, const PaneforgeParams*)>(w32::GetProcAddress(plugin, "PFInitialize"));
  auto finalize = reinterpret_cast<void (*)()>(w32::GetProcAddress(plugin, "PFFinalize"));
  auto start = reinterpret_cast<bool (*)(PFTouchpadGestureCallback)>(
      w32::GetProcAddress(plugin, "PFStartTouchpadGestureListener"));
  if (!init || !finalize || !start) _exit(11);
  // No virtual display comes up here: the engine stays, not initialised, and listens to the touchpad.
  PaneforgeParams p = PaneforgeParamsDefaults();
  init("", &p);
  if (!start(&OnGesture)) _exit(12);
  {
    std::lock_guard lk(g_clientMutex);
    g_held = true;
  }
  g_holder = std::this_thread::get_id();
  for (int x : {300, 270, 240}) {
    std::vector<hid::Contact> contacts = {{1, x, 100}, {2, x + 100, 100}, {3, x + 200, 100}};
    hid::Send(device, {hid::TouchReport(pad, 3, contacts)});
  }
  if (!testsupport::Eventually([] { return g_entered.load() > 0; })) _exit(13);
  finalize();
  // The client lets the plug-in go while the listener thread is still in its callback.
  if (!w32::FreeLibrary(plugin)) _exit(14);
  if (w32::ctl::Modules::loadCount(u"Paneforge.dll") != 1) _exit(15);
  if (!Mapped()) _exit(16);
  g_holder = std::thread::id();
  {
    std::lock_guard lk(g_clientMutex);
    g_held = false;
  }
  g_released.notify_all();
  if (!testsupport::Eventually([] { return g_returned.load() == g_entered.load(); })) _exit(17);
  // The thread ends by itself, and its hold on the module goes last: the plug-in is let go.
  if (!testsupport::Eventually([] { return w32::ctl::Modules::loadCount(u"Paneforge.dll") == 0; })) _exit(18);
  std::fputs("let go once the thread had ended\n", stderr);
  std::fflush(stderr);
  _exit(0);
}

TEST(PluginModule, ALetGoThreadKeepsThePluginLoadedUntilItEnds) {
  testsupport::ScopedSimRoot root;
  const auto run = testsupport::RunClient(ClientChild, 120);
  ASSERT_TRUE(run.ended) << "the client never ended\n" << testsupport::Findings(run.text);
  ASSERT_TRUE(WIFEXITED(run.status)) << "signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0) << "\n"
                                     << testsupport::Findings(run.text);
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << testsupport::Findings(run.text);
  EXPECT_NE(run.text.find("let go once the thread had ended"), std::string::npos) << testsupport::Findings(run.text);
  EXPECT_NE(run.text.find("PFFinalize: the client's touchpad gesture callback on"), std::string::npos)
      << testsupport::Findings(run.text);
  EXPECT_EQ(run.text.find("==ERROR"), std::string::npos) << testsupport::Findings(run.text);
}

// The client's exit code unloads the plug-in: from a global's destructor (made at the program's
// start) or an atexit handler registered before or after PFInitialize, it finalises through
// UnityPluginUnload and lets the module go while its render thread calls an export in a loop, and
// joins that thread first. The module's own end comes after, at its unload.
using testsupport::ExitPlace;
constexpr int kUnloadExitCode = testsupport::kClientExitCode;

struct UnloadPlan {
  bool armed = false;
  w32::HMODULE plugin = nullptr;
  void (*unload)() = nullptr;
  std::atomic<bool> rendering{false};
  std::thread* render = nullptr;
};
UnloadPlan& g_unload = *new UnloadPlan;  // the client's own state, to its end

void UnloadAtExit() {
  if (!std::exchange(g_unload.armed, false)) return;
  g_unload.rendering = false;
  g_unload.render->join();
  g_unload.unload();
#ifdef PF_TEST_LSAN
  // What the plug-in keeps for the process's life (its never-destroyed tables) stays allocated
  // past its unload, unreachable: the program's own leaks are looked for before it goes.
  __lsan_do_leak_check();
#endif
  const bool freed = w32::FreeLibrary(g_unload.plugin);
  const int count = w32::ctl::Modules::loadCount(u"Paneforge.dll");
  std::fprintf(stderr, "exit code: unloaded %d, %d left\n", freed ? 1 : 0, count);
  std::fflush(stderr);
}

struct UnloadingGlobal {
  UnloadingGlobal() = default;
  UnloadingGlobal(const UnloadingGlobal&) = delete;
  UnloadingGlobal& operator=(const UnloadingGlobal&) = delete;
  ~UnloadingGlobal() { UnloadAtExit(); }
};
UnloadingGlobal g_unloadingGlobal;

[[noreturn]] void UnloadingClient(ExitPlace place) {
  dup2(2, 1);
  w32::ctl::Clock::scaled(50);
  w32::ctl::display::Reset();
  w32::ctl::display::SeedLaptop();
  hid::ClearDevices();
  hid::AddDevice(hid::PrecisionTouchpad(5));
  if (place == ExitPlace::AtexitBefore) std::atexit(&UnloadAtExit);
  w32::ctl::Modules::addFile(u"Paneforge.dll", PF_PLUGIN_PATH);
  w32::HMODULE plugin = w32::LoadLibraryW(u"Paneforge.dll");
  if (!plugin) _exit(10);
  auto init = reinterpret_cast<bool (*)(const char*, const PaneforgeParams*)>(w32::GetProcAddress(plugin, "PFInitialize"));
  auto unload = reinterpret_cast<void (*)()>(w32::GetProcAddress(plugin, "UnityPluginUnload"));
  auto start = reinterpret_cast<bool (*)(PFTouchpadGestureCallback)>(
      w32::GetProcAddress(plugin, "PFStartTouchpadGestureListener"));
  static auto process = reinterpret_cast<void (*)()>(w32::GetProcAddress(plugin, "RurProcessCaptureSessions"));
  if (!init || !unload || !start || !process) _exit(11);
  PaneforgeParams p = PaneforgeParamsDefaults();
  init("", &p);
  if (!start(&OnGesture)) _exit(12);
  g_unload.plugin = plugin;
  g_unload.unload = unload;
  g_unload.rendering = true;
  g_unload.render = new std::thread([] {
    while (g_unload.rendering) {
      process();
      usleep(1'000);
    }
  });
  g_unload.armed = true;
  if (place == ExitPlace::AtexitAfter) std::atexit(&UnloadAtExit);
  testsupport::MarkExit();
  std::exit(kUnloadExitCode);
}

TEST(PluginModule, TheClientsExitCodeUnloadsThePluginWhileItIsWhole) {
  const char* rounds = std::getenv("PF_LOCK_ROUNDS");
  const int n = rounds && *rounds ? std::max(std::atoi(rounds), 1) : 3;
  for (ExitPlace place : testsupport::kExitPlaces) {
    const std::string name = testsupport::Name(place, "PFInitialize");
    int clean = 0;
    double longest = 0;
    for (int r = 0; r < n; ++r) {
      testsupport::ScopedSimRoot root;
      const auto run = testsupport::RunClient([&] { UnloadingClient(place); }, 60);
      double took = 0;
      if (testsupport::ExpectExitedWith(run, kUnloadExitCode, {"exit code: unloaded 1, 0 left"},
                                        name + ", round " + std::to_string(r), took))
        ++clean;
      longest = std::max(longest, took);
    }
    std::printf("%s unloads the plug-in: %d of %d clean, longest exit %.3f s\n", name.c_str(), clean, n, longest);
    std::fflush(stdout);
  }
}

}  // namespace
