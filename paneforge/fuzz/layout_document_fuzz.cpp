// The layout-document decode: any bytes either decode or are refused without a crash, and any
// document that decodes writes back to a document that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <spdlog/spdlog.h>

#include "desktop_state/windows_state_restorer.h"

namespace {

using paneforge::DesktopLayout;
using paneforge::MonitorInfo;
using paneforge::WindowInfo;

bool SameRect(const w32::RECT& a, const w32::RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
bool SamePoint(const w32::POINT& a, const w32::POINT& b) { return a.x == b.x && a.y == b.y; }

bool Same(const MonitorInfo& a, const MonitorInfo& b) {
  return a.monitor == b.monitor && SameRect(a.monitorRect, b.monitorRect) && SameRect(a.workAreaRect, b.workAreaRect) &&
         a.dpiX == b.dpiX && a.dpiY == b.dpiY && a.scaleFactor == b.scaleFactor && a.deviceID == b.deviceID &&
         a.isVirelithVD == b.isVirelithVD;
}

bool Same(const WindowInfo& a, const WindowInfo& b) {
  const auto& p = a.placement;
  const auto& q = b.placement;
  return a.hwnd == b.hwnd && a.pid == b.pid && p.length == q.length && p.flags == q.flags && p.showCmd == q.showCmd &&
         SamePoint(p.ptMinPosition, q.ptMinPosition) && SamePoint(p.ptMaxPosition, q.ptMaxPosition) &&
         SameRect(p.rcNormalPosition, q.rcNormalPosition) && a.style == b.style && a.exStyle == b.exStyle &&
         a.monitorIndex == b.monitorIndex && a.dpi == b.dpi && a.scaleFactor == b.scaleFactor &&
         SameRect(a.position, b.position) && a.processName == b.processName && a.className == b.className &&
         a.title == b.title && a.valid == b.valid;
}

bool Same(const DesktopLayout& a, const DesktopLayout& b) {
  if (a.virelithWindows != b.virelithWindows || a.monitorInfos.size() != b.monitorInfos.size() ||
      a.windowInfos.size() != b.windowInfos.size())
    return false;
  for (std::size_t i = 0; i < a.monitorInfos.size(); ++i)
    if (!Same(a.monitorInfos[i], b.monitorInfos[i])) return false;
  for (std::size_t i = 0; i < a.windowInfos.size(); ++i)
    if (!Same(a.windowInfos[i], b.windowInfos[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  DesktopLayout layout;
  try {
    layout = paneforge::LayoutFromJson(document);
  } catch (const std::exception&) {
    return 0;  // refused whole
  }
  // What the engine would write for it, read back.
  const std::string written = paneforge::SerializeLayoutDocument(paneforge::LayoutToJson(layout));
  for (unsigned char c : written)
    if (c >= 0x80) std::abort();
  DesktopLayout back;
  try {
    back = paneforge::LayoutFromJson(nlohmann::json::parse(written));
  } catch (const std::exception&) {
    std::abort();
  }
  if (!Same(layout, back)) std::abort();
  return 0;
}
