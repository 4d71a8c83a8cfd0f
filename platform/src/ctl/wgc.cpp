#include "w32/ctl/wgc.h"

#include "../internal/wgc_internal.h"

namespace w32::ctl {

int Wgc::present(HWND hwnd, Frame frame) { return detail::WgcPresent(hwnd, std::move(frame)); }
int Wgc::presentMonitor(HMONITOR monitor, Frame frame) { return detail::WgcPresentMonitor(monitor, std::move(frame)); }
void Wgc::closeItem(HWND hwnd) { detail::WgcCloseItem(hwnd); }
void Wgc::closeMonitorItems(HMONITOR monitor) { detail::WgcCloseMonitorItems(monitor); }
void Wgc::setSupported(bool supported) { detail::WgcSetSupported(supported); }
void Wgc::followContent(bool follow) { detail::WgcSetFollowContent(follow); }
bool Wgc::waitIdle() { return detail::WgcWaitIdle(); }
Wgc::Counts Wgc::liveCounts() { return detail::WgcLiveCounts(); }
std::vector<wgc::SizeInt32> Wgc::poolSizes() { return detail::WgcPoolSizes(); }
void Wgc::reset() { detail::WgcReset(); }

}  // namespace w32::ctl
