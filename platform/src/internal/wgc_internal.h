// The capture framework's state behind w32/ctl/wgc.h.
#pragma once

#include <vector>

#include "w32/ctl/wgc.h"

namespace w32::detail {

int WgcPresent(HWND hwnd, ctl::Wgc::Frame frame);
int WgcPresentMonitor(HMONITOR monitor, ctl::Wgc::Frame frame);
void WgcCloseItem(HWND hwnd);
void WgcCloseMonitorItems(HMONITOR monitor);
void WgcSetSupported(bool supported);
void WgcSetFollowContent(bool follow);
bool WgcWaitIdle();
ctl::Wgc::Counts WgcLiveCounts();
std::vector<wgc::SizeInt32> WgcPoolSizes();
void WgcReset();

}  // namespace w32::detail
