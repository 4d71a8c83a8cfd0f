// What a process hears of a display change: every process with a top-level window (or a monitor's
// capture item) watches the shared topology, and on each applied change that moves, adds, removes
// or re-modes a monitor it sends WM_DISPLAYCHANGE to its own top-level windows, WM_DPICHANGED to
// those of its per-monitor-aware windows whose monitor's scale changed, and closes the capture
// items of monitors that are gone, as Windows does for every program on the desktop.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/display_broadcast.h"
#include "internal/display_world.h"
#include "internal/wgc_internal.h"
#include "internal/window_hooks.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/sim/root.h"
#include "w32/window.h"

namespace w32::detail {
namespace {

using sim::display::MonitorView;
using sim::display::World;

constexpr WPARAM kBitsPerPixel = 32;  // every mode of the modelled displays

UINT DpiIn(const World& w, const RECT& r) {
  auto m = sim::display::NearestMonitor(w, r);
  return m ? static_cast<UINT>(96 * m->scale / 100) : USER_DEFAULT_SCREEN_DPI;
}

class Watcher {
 public:
  Watcher() {
    Baseline();
    thread_ = std::thread([this] { Run(); });
  }
  // A window made in another machine's root (tests switch roots) hears that machine's changes from
  // now on. A new window hears only the changes made after it: one made at the new scale is
  // not told it changed.
  void Follow(HWND window) {
    std::lock_guard lk(work_);
    if (sim::Root().string() != root_) Baseline();
    if (window) madeAfter_[window] = sim::display::LatestTransition();
  }
  // At exit, before the statics it reads are destroyed.
  void Stop() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Baseline() {
    root_ = sim::Root().string();
    seen_ = sim::display::LatestTransition();
    change_ = sim::display::TransitionsChangeCount();
  }

  void Run() {
    for (;;) {
      {
        std::unique_lock lk(m_);
        if (cv_.wait_for(lk, std::chrono::milliseconds(20), [this] { return stop_; })) return;
      }
      try {
        std::lock_guard work(work_);
        Look();
      } catch (...) {
        // A document being replaced is read again at the next look.
      }
    }
  }

  void Look() {
    // A test that switched to another machine hears its changes once it makes a window there.
    if (sim::Root().string() != root_) return;
    const std::uint64_t change = sim::display::TransitionsChangeCount();
    if (change == change_) return;
    const auto transitions = sim::display::TransitionsAfter(seen_);
    for (std::size_t i = 0; i < transitions.size(); ++i) {
      const auto& t = transitions[i];
      // A change is recorded just before the topology that holds it is written: the latest one
      // waits until the programs can read it.
      if (i + 1 == transitions.size() &&
          sim::display::MonitorsKey(*sim::display::Current()) != sim::display::MonitorsKey(t.after))
        return;
      seen_ = t.seq;
      Deliver(t.before, t.after, t.seq);
    }
    change_ = change;
  }

  void Deliver(const World& before, const World& after, std::uint64_t seq) {
    // Windows made after this change was recorded did not see the world before it; the record
    // keeps only the windows still there.
    std::vector<HWND> windows;
    std::map<HWND, std::uint64_t> alive;
    for (HWND h : OwnTopLevelWindows()) {
      if (auto it = madeAfter_.find(h); it != madeAfter_.end()) {
        alive.insert(*it);
        if (it->second >= seq) continue;
      }
      windows.push_back(h);
    }
    madeAfter_.swap(alive);
    const auto was = sim::display::Monitors(before), now = sim::display::Monitors(after);
    // A scale change alone moves nothing: it is only heard as WM_DPICHANGED.
    if (sim::display::MonitorsKey(before, false) != sim::display::MonitorsKey(after, false)) {
      std::set<UINT64> present;
      for (const auto& m : now) present.insert(m.handle);
      for (const auto& m : was)
        if (!present.count(m.handle)) WgcCloseMonitorItems(reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(m.handle)));
      RECT primary{};
      for (const auto& m : now)
        if (m.primary) primary = m.rect;
      const auto cx = static_cast<DWORD>(primary.right - primary.left) & 0xFFFF;
      const auto cy = static_cast<DWORD>(primary.bottom - primary.top) & 0xFFFF;
      const auto size = static_cast<LPARAM>((cy << 16) | cx);
      for (HWND h : windows) NotifyLocal(h, WM_DISPLAYCHANGE, kBitsPerPixel, size);
    }
    for (HWND h : windows) {
      auto perMonitor = LocalWindowPerMonitorDpi(h);
      RECT r{};
      if (!perMonitor || !*perMonitor || !GetWindowRect(h, &r)) continue;
      const UINT from = DpiIn(before, r), dpi = DpiIn(after, r);
      if (from == dpi) continue;
      // The suggested rectangle keeps the window's corner and scales its size.
      auto suggested = std::make_shared<RECT>();
      suggested->left = r.left;
      suggested->top = r.top;
      suggested->right = r.left + static_cast<LONG>(static_cast<long long>(r.right - r.left) * dpi / from);
      suggested->bottom = r.top + static_cast<LONG>(static_cast<long long>(r.bottom - r.top) * dpi / from);
      NotifyLocal(h, WM_DPICHANGED, (static_cast<WPARAM>(dpi) << 16) | dpi, reinterpret_cast<LPARAM>(suggested.get()),
                  suggested);
    }
  }

  std::mutex work_;  // a look, or a new baseline
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::string root_;
  std::uint64_t seen_ = 0;    // the last change delivered
  std::uint64_t change_ = 0;  // the change document's counter at the last look
  std::map<HWND, std::uint64_t> madeAfter_;  // a window's latest change when it was made
};

Watcher* g_watcher = nullptr;

}  // namespace

std::vector<HWND> OwnTopLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(
      [](HWND hwnd, LPARAM out) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

void WatchDisplayChanges(HWND window) {
  static std::once_flag once;
  // Never destroyed; its thread runs until the process exits.
  std::call_once(once, [&] {
    g_watcher = new Watcher();
    AtModuleEnd([] { g_watcher->Stop(); });
  });
  g_watcher->Follow(window);
}

}  // namespace w32::detail
