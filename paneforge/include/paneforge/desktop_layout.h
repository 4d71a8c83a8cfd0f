// The desktop's monitors as the layout snapshots and documents record them, for a program that
// links the engine's core (the cleanup tool waits on them after the virtual monitor's teardown).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "w32/types.h"

namespace paneforge {

// One monitor of a snapshot.
struct MonitorInfo {
  w32::HMONITOR monitor = nullptr;  // not stored in the documents; null after a read-back
  w32::RECT monitorRect{};
  w32::RECT workAreaRect{};
  std::uint32_t dpiX = 96;
  std::uint32_t dpiY = 96;
  float scaleFactor = 1.0f;
  std::string deviceID;
  bool isVirelithVD = false;
};

// The desktop's monitors now, in enumeration order.
std::vector<MonitorInfo> GetMonitorInfos();

// "RECT[left: L, top: T, right: R, bottom: B]" and "POINT[x: X, y: Y]".
std::string RectToLogString(const w32::RECT& r);
std::string PointToLogString(const w32::POINT& p);

}  // namespace paneforge
