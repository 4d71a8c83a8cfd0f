// The capture framework's state behind w32/ctl/wgc.h.
#pragma once

#include <vector>

#include "w32/sim/wgc_records.h"

namespace w32::detail {

int WgcPresent(HWND hwnd, sim::WgcFrame frame);
int WgcPresentMonitor(HMONITOR monitor, sim::WgcFrame frame);
void WgcCloseItem(HWND hwnd);
void WgcCloseMonitorItems(HMONITOR monitor);
void WgcSetSupported(bool supported);
void WgcSetFollowContent(bool follow);
bool WgcWaitIdle();
sim::WgcCounts WgcLiveCounts();
std::vector<wgc::SizeInt32> WgcPoolSizes();
void WgcReset();

}  // namespace w32::detail
