// Between the windowing area and the areas that live in a thread's message loop (painting, the
// dispatcher queue).
#pragma once

#include "w32/types.h"

namespace w32::detail {

// Clears the window's pending WM_PAINT; false for a window not of this process.
bool ValidatePaint(HWND hwnd);
// Makes a WM_PAINT pending for a window of this process; false for others.
bool InvalidatePaint(HWND hwnd);
// Gives the calling thread its message queue.
void EnsureMessageQueue();
// A thread message that DispatchMessage hands to RunDispatcherTask.
inline constexpr UINT kDispatcherMessage = 0x0060;  // below WM_USER, unused by Windows
LRESULT RunDispatcherTask(LPARAM task);

}  // namespace w32::detail

#include <memory>
#include <optional>
#include <string>

namespace w32::detail {

// Hands a message to the window's thread as a sent message nobody waits for (the thread handles
// it in its next GetMessage/PeekMessage); `keep` holds what lParam points to until then. On the
// owning thread itself the window procedure runs at once. False for a window not of this process.
bool NotifyLocal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::shared_ptr<void> keep = {});
// The window was made by a per-monitor-aware thread of this process (nullopt: not ours).
std::optional<bool> LocalWindowPerMonitorDpi(HWND hwnd);

// The message channel of real processes (`proc/<pid>.sock`): one JSON command per connection.
// False when the process has no channel.
bool ChannelSend(DWORD pid, const std::string& command);
// Starts this process's channel (once).
void StartChannel();
// The frame the styles add (left and top negative).
RECT FrameOf(DWORD style, DWORD exStyle, bool menu);
// Where Windows puts a minimized top-level window: (-32000, -32000), the minimized size.
RECT IconicRect();
// Where Windows puts a maximized top-level window whose normal rectangle is `normal`: the work
// area of the monitor nearest to it (the whole monitor for a window without caption or maximize
// box), the sizing borders hanging off its edges.
RECT MaximizedRect(const RECT& normal, DWORD style, DWORD exStyle);

}  // namespace w32::detail
