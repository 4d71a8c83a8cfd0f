#include "windows/window_helpers.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "paneforge/contracts/input.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/text.h"
#include "w32/clock.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/input.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/window.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr UINT kTextTimeoutMs = 100;
constexpr std::size_t kMaxTitleLength = 256;
constexpr const char* kRetryThreadName = "Paneforge - Cursor Retry Thread";

using GetPackageFamilyNameFn = LONG (*)(HANDLE, UINT32*, LPWSTR);

std::string LastErrorText() { return FormatNativeError(GetLastError()); }

}  // namespace

bool IsWindowFullScreen(HWND hwnd) {
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(monitor, &info)) return false;
  RECT client{};
  if (!GetClientRect(hwnd, &client)) return false;
  return client.left == 0 && client.top == 0 && client.right == info.rcMonitor.right - info.rcMonitor.left &&
         client.bottom == info.rcMonitor.bottom - info.rcMonitor.top;
}

bool IsUWP(DWORD processId) {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel) return false;
  auto fn = reinterpret_cast<GetPackageFamilyNameFn>(GetProcAddress(kernel, "GetPackageFamilyName"));
  if (!fn) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (!process) return false;
  UINT32 length = 0;
  LONG rc = fn(process, &length, nullptr);
  CloseHandle(process);
  return rc == static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER);
}

bool GetWindowTextWithTimeout(HWND hwnd, std::u16string& text) {
  if (!IsWindow(hwnd)) return false;
  DWORD_PTR length = 0;
  if (SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kTextTimeoutMs, &length) == 0)
    return false;
  if (length > kMaxTitleLength) return false;
  text.assign(static_cast<std::size_t>(length) + 1, u'\0');
  DWORD_PTR copied = 0;
  if (SendMessageTimeoutW(hwnd, WM_GETTEXT, static_cast<WPARAM>(length + 1), reinterpret_cast<LPARAM>(text.data()),
                          SMTO_ABORTIFHUNG | SMTO_BLOCK, kTextTimeoutMs, &copied) == 0)
    return false;
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return true;
}

std::optional<std::u16string> GetWindowTextWithTimeout(HWND hwnd) {
  std::u16string text;
  if (!GetWindowTextWithTimeout(hwnd, text)) return std::nullopt;
  return text;
}

std::optional<std::string> GetWindowClassNameA(HWND hwnd) {
  if (!IsWindow(hwnd)) return std::nullopt;
  char buffer[256] = {};
  int n = GetClassNameA(hwnd, buffer, 256);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::u16string> GetWindowClassNameW(HWND hwnd) {
  if (!IsWindow(hwnd)) return std::nullopt;
  char16_t buffer[256] = {};
  int n = GetClassNameW(hwnd, buffer, 256);
  if (n <= 0) return std::nullopt;
  return std::u16string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::u16string> GetProcessNameFromId(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return std::nullopt;
  char16_t buffer[260] = {};
  DWORD size = 260;
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  std::u16string path(buffer, size);
  auto slash = path.find_last_of(u'\\');
  if (slash == std::u16string::npos) return path;
  return path.substr(slash + 1);
}

BOOL GetStoreAppProcessIdChildCallback(HWND child, LPARAM lParam) {
  auto* search = reinterpret_cast<StoreAppSearch*>(lParam);
  if (!search) return TRUE;
  DWORD pid = 0;
  DWORD tid = GetWindowThreadProcessId(child, &pid);
  if (pid == search->frameProcessId) return TRUE;
  auto cls = GetWindowClassNameW(child);
  if (cls && *cls != u"ApplicationFrameWindow") {
    search->threadId = tid;
    search->processId = pid;
  }
  return TRUE;
}

bool CenterCursorOnWindow(HWND hwnd) {
  if (!hwnd) {
    vlog::debug("[CenterCursorOnWindow] skip: null hwnd");
    return false;
  }
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) {
    vlog::warn("[CenterCursorOnWindow] GetWindowRect failed: {}", LastErrorText());
    return false;
  }
  int x = r.left + (r.right - r.left) / 2;
  int y = r.top + (r.bottom - r.top) / 2;
  vlog::info("[CenterCursorOnWindow] hwnd={} center=({},{})", fmt::ptr(hwnd), x, y);
  if (!SetCursorPos(x, y)) {
    vlog::warn("[CenterCursorOnWindow] SetCursorPos failed: {}", LastErrorText());
    return false;
  }
  return true;
}

void CenterCursorOnWindowWithRetry(HWND hwnd, const std::vector<std::int32_t>& delaysMs) {
  CenterCursorOnWindow(hwnd);
  if (delaysMs.empty()) return;
  // Owned work: teardown and unload cancel a retry that still waits and join it.
  detached::Start(kRetryThreadName, [hwnd, delays = delaysMs](const StopToken& token) {
    for (std::int32_t d : delays) {
      if (!token.SleepFor(std::chrono::milliseconds(d))) return;
      if (!IsWindow(hwnd)) {
        vlog::debug("[CenterCursorOnWindowWithRetry] hwnd={} no longer valid; stopping retries", fmt::ptr(hwnd));
        return;
      }
      CenterCursorOnWindow(hwnd);
    }
  });
}

bool CenterCursorOnPrimaryMonitor() {
  HMONITOR monitor = MonitorFromWindow(GetDesktopWindow(), MONITOR_DEFAULTTOPRIMARY);
  if (!monitor) {
    vlog::warn("[CenterCursorOnPrimaryMonitor] no primary monitor");
    return false;
  }
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(monitor, &info)) {
    vlog::warn("[CenterCursorOnPrimaryMonitor] GetMonitorInfo failed: {}", LastErrorText());
    return false;
  }
  const RECT& r = info.rcMonitor;
  int x = r.left + (r.right - r.left) / 2;
  int y = r.top + (r.bottom - r.top) / 2;
  vlog::info("[CenterCursorOnPrimaryMonitor] center=({},{})", x, y);
  if (!SetCursorPos(x, y)) {
    vlog::warn("[CenterCursorOnPrimaryMonitor] SetCursorPos failed: {}", LastErrorText());
    return false;
  }
  return true;
}

void CenterCursorOnPrimaryMonitorWithRetry(const std::vector<std::int32_t>& delaysMs) {
  CenterCursorOnPrimaryMonitor();
  if (delaysMs.empty()) return;
  detached::Start(kRetryThreadName, [delays = delaysMs](const StopToken& token) {
    for (std::int32_t d : delays) {
      if (!token.SleepFor(std::chrono::milliseconds(d))) return;
      CenterCursorOnPrimaryMonitor();
    }
  });
}

void ClickAtAndPutCursorBack(POINT point) {
  POINT saved{};
  GetCursorPos(&saved);
  SetCursorPos(point.x, point.y);
  mouse_event(MOUSEEVENTF_MOVE, 0, 0, 0, kInjectedInputMarker);
  mouse_event(MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP, 0, 0, 0, kInjectedInputMarker);
  SetCursorPos(saved.x, saved.y);
  mouse_event(MOUSEEVENTF_MOVE, 0, 0, 0, kInjectedInputMarker);
}

}  // namespace paneforge
