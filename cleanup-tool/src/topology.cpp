// Waiting, after the virtual monitor's teardown, until the monitors Windows reports have stopped
// changing, so that the windows are put back on the final desktop.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "paneforge/desktop_layout.h"
#include "paneforge/desktop_state.h"
#include "w32/sync.h"
#include "zelmor_warden.h"

using namespace w32;
using paneforge::MonitorInfo;

namespace zelmor {

namespace {

constexpr int kSettleBudgetMs = 4000;
constexpr int kPollMs = 250;
constexpr int kSettledPauseMs = 200;

}  // namespace

bool TopologyHasVirtualDisplay(const TopologySnapshot& snapshot) {
  return std::any_of(snapshot.begin(), snapshot.end(), [](const MonitorInfo& m) { return m.isVirelithVD; });
}

bool TopologyEquals(const TopologySnapshot& a, const TopologySnapshot& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const MonitorInfo& x) {
    return std::any_of(b.begin(), b.end(), [&](const MonitorInfo& y) {
      return x.deviceID == y.deviceID && x.monitorRect.left == y.monitorRect.left &&
             x.monitorRect.top == y.monitorRect.top && x.monitorRect.right == y.monitorRect.right &&
             x.monitorRect.bottom == y.monitorRect.bottom;
    });
  });
}

void LogMonitorTopology(const char* label, const TopologySnapshot& snapshot) {
  spdlog::info("[topology] {}: {} monitor(s)", label, snapshot.size());
  for (const MonitorInfo& m : snapshot)
    spdlog::info("[topology]   deviceID={} rect={} isVD={}", m.deviceID, paneforge::RectToLogString(m.monitorRect),
                 m.isVirelithVD);
}

void WaitForMonitorTopologyToSettle() {
  PerfScope scope("WaitForMonitorTopologyToSettle");
  TopologySnapshot previous = paneforge::GetMonitorInfos();
  LogMonitorTopology("initial", previous);
  int waited = 0;
  while (waited < kSettleBudgetMs) {
    Sleep(kPollMs);
    waited += kPollMs;
    TopologySnapshot current = paneforge::GetMonitorInfos();
    const bool vdGone = !TopologyHasVirtualDisplay(current);
    const bool stable = TopologyEquals(previous, current);
    if (vdGone && stable) {
      spdlog::info("[topology] settled after {}ms", waited);
      Sleep(kSettledPauseMs);
      LogMonitorTopology("settled", current);
      return;
    }
    spdlog::info("[topology] not settled (vdGone={}, stable={}), waited {}ms", vdGone, stable, waited);
    previous = std::move(current);
  }
  spdlog::warn("[topology] did NOT settle within {}ms — restoring anyway (windows may be misplaced)", kSettleBudgetMs);
  LogMonitorTopology("timeout", previous);
}

bool RestoreLayoutAfterTopologySettles(bool minimize) {
  PerfScope scope("RestorePreVirelithLayout");
  bool settled = true;
  try {
    WaitForMonitorTopologyToSettle();
  } catch (...) {
    spdlog::error("Failed while waiting for monitor topology to settle");
    settled = false;
  }
  PerfScope restore("WindowsStateRestorer::RestorePreVirelithLayout");
  paneforge::MakeDesktopState()->RestorePreVirelithLayout(minimize);
  return settled;
}

}  // namespace zelmor
