// Free functions over window handles, process ids and the cursor; each turns failure into an
// empty result or false and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "w32/types.h"

namespace paneforge {

bool IsWindowFullScreen(w32::HWND hwnd);
bool IsUWP(w32::DWORD processId);
std::optional<std::u16string> GetWindowTextWithTimeout(w32::HWND hwnd);
// The same into `text`, whose storage it reuses; false (text unspecified) when there is no answer.
bool GetWindowTextWithTimeout(w32::HWND hwnd, std::u16string& text);
std::optional<std::string> GetWindowClassNameA(w32::HWND hwnd);
std::optional<std::u16string> GetWindowClassNameW(w32::HWND hwnd);
std::optional<std::u16string> GetProcessNameFromId(w32::DWORD processId);

// The search of the packaged app behind an "ApplicationFrameWindow".
struct StoreAppSearch {
  w32::DWORD frameProcessId = 0;
  w32::DWORD threadId = 0;
  w32::DWORD processId = 0;
};
// EnumChildWindows callback; lParam is a StoreAppSearch*.
w32::BOOL GetStoreAppProcessIdChildCallback(w32::HWND child, w32::LPARAM lParam);

bool CenterCursorOnWindow(w32::HWND hwnd);
void CenterCursorOnWindowWithRetry(w32::HWND hwnd, const std::vector<std::int32_t>& delaysMs);
bool CenterCursorOnPrimaryMonitor();
void CenterCursorOnPrimaryMonitorWithRetry(const std::vector<std::int32_t>& delaysMs);

// A mouse move and one left click at the point, then the cursor back where it was and one more
// move; the events carry the injected-input marker.
void ClickAtAndPutCursorBack(w32::POINT point);

}  // namespace paneforge
