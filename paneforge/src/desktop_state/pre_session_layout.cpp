// The cleanup tool's restore of the desktop as it was before the session: every window that still
// exists goes back where the pre-session document saw it, matched by its exact handle; windows left
// outside every monitor are centred on the laptop's own monitor; then the document goes.
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include <algorithm>

#include "desktop_state/windows_state_restorer.h"
#include "displays/topology.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/window.h"

using namespace w32;

namespace paneforge {

namespace {

std::string HwndText(HWND h) { return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(h)); }

// The first monitor that is neither the virtual display nor the glasses.
std::int32_t LaptopMonitorIndex(const std::vector<MonitorInfo>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    if (m.isVirelithVD) continue;
    const bool glasses = std::any_of(kVidorIdentitiesUtf8.begin(), kVidorIdentitiesUtf8.end(),
                                     [&](std::string_view code) { return m.deviceID.find(code) != std::string::npos; });
    if (!glasses) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool Intersects(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

bool WindowsStateRestorer::SavePreVirelithLayout() {
  const std::u16string path = GetPreVirlithLayoutFilePath();
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    DesktopLayout saved;
    if (TryReadLayoutFromJsonFile(path, saved)) {
      vlog::info("The pre-Virelith layout is saved already, keeping it");
      return true;
    }
    // One the restore cannot read would never be deleted, and no session would save one again.
    vlog::warn("The saved pre-Virelith layout is unusable, saving the current layout");
  }
  vlog::info("DumpPreVirelithLayoutToJsonFile. Getting current layout...");
  return DumpLayoutToJsonFile(path, GetCurrentLayout(false, nullptr));
}

bool WindowsStateRestorer::DeleteJsonFile(const std::u16string& path) {
  vlog::info("DeleteJsonFile. file: {}", HashForLog(WideToUtf8(path)));
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  if (!DeleteFileW(path.c_str())) {
    vlog::error("Could not delete json for windows state: {}", FormatNativeError(GetLastError()));
    return false;
  }
  return true;
}

bool WindowsStateRestorer::RestoreWindowsByExactHwnds(const RestoreContext& context) {
  vlog::info("Restoring windows by exact HWNDs");
  // Shared with every window thread, so both outlive this call if a thread does.
  auto shared = std::make_shared<const RestoreContext>(context);
  auto counter = std::make_shared<std::atomic<std::int32_t>>(0);
  for (const WindowInfo& current : shared->currentLayout.windowInfos) {
    const auto& stored = shared->storedLayout.windowInfos;
    const auto match =
        std::find_if(stored.begin(), stored.end(), [&](const WindowInfo& s) { return s.hwnd == current.hwnd; });
    if (match != stored.end()) {
      RestoreWindowAsync(current, *match, 0, shared, counter);
    } else if (shared->noMatchAction != NoMatchAction::Ignore) {
      RestoreWindowAsync(current, std::nullopt, 0, shared, counter);
    }
  }
  if (!WaitForRestoreThreads(counter)) return false;
  vlog::info("Restoring windows by exact HWNDs is done.");
  return true;
}

void WindowsStateRestorer::VerifyAndRecenterOffscreenWindows(const RestoreContext& context) {
  if (context.minimizeAll) return;
  const std::vector<MonitorInfo> monitors = GetMonitorInfos();
  if (monitors.empty()) {
    vlog::warn("VerifyAndRecenterOffscreenWindows: no monitors, skipping");
    return;
  }
  const std::int32_t laptop = LaptopMonitorIndex(monitors);
  const RECT target = monitors[static_cast<std::size_t>(laptop < 0 ? 0 : laptop)].monitorRect;
  for (const WindowInfo& window : context.currentLayout.windowInfos) {
    if (!window.hwnd || !IsWindow(window.hwnd) || IsIconic(window.hwnd)) continue;
    RECT rect{};
    if (!GetWindowRect(window.hwnd, &rect)) continue;
    if (std::any_of(monitors.begin(), monitors.end(), [&](const MonitorInfo& m) { return Intersects(rect, m.monitorRect); }))
      continue;
    vlog::warn("VerifyAndRecenterOffscreenWindows: hwnd {} ended up off-desktop at {} -> recentering on laptop monitor {}",
                 HwndText(window.hwnd), RectToLogString(rect), RectToLogString(target));
    const std::int32_t width = rect.right - rect.left;
    const std::int32_t height = rect.bottom - rect.top;
    const std::int32_t left = target.left + ((target.right - target.left) - width) / 2;
    const std::int32_t top = target.top + ((target.bottom - target.top) - height) / 2;
    SetWindowPos(window.hwnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

bool WindowsStateRestorer::RestorePreVirelithLayout(bool minimizeAll) {
  vlog::info("RestorePreVirelithLayout. minimizeAll = {}", minimizeAll);
  vlog::info("LoadPreVirelithLayoutFromJsonFile");
  const std::u16string path = GetPreVirlithLayoutFilePath();
  DesktopLayout stored;
  if (!TryReadLayoutFromJsonFile(path, stored)) {
    vlog::error("Failed to load pre-Virelith layout from JSON file");
    return false;
  }
  DesktopLayout current = GetCurrentLayout(false, nullptr);
  if (current.windowInfos.empty()) {
    vlog::warn("No windows to restore in the current layout");
    return true;
  }
  std::int32_t target = LaptopMonitorIndex(current.monitorInfos);
  if (target < 0 && !current.monitorInfos.empty()) {
    vlog::warn("RestorePreVirelithLayout: No laptop display found, using first monitor as fallback");
    target = 0;
  }
  vlog::info("RestorePreVirelithLayout: targetMonitorIndex = {}", target);

  RestoreContext context;
  context.storedLayout = std::move(stored);
  context.currentLayout = std::move(current);
  context.vdMonitorIndex = target;
  context.minimizeAll = minimizeAll;
  context.clearRestoreToMaximized = false;
  context.noMatchAction = NoMatchAction::Ignore;
  context.logNearestMatch = false;
  if (!RestoreWindowsByExactHwnds(context)) {
    vlog::error("Failed to restore windows by exact HWNDs");
    return false;
  }
  VerifyAndRecenterOffscreenWindows(context);
  vlog::info("DeletePreVirelithLayoutJson");
  DeleteJsonFile(path);
  return true;
}

}  // namespace paneforge
