// Control side of window basics: the foreground, the journal of foreground and DPI calls, queues and
// the machine-wide window table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/sim/proc.h"
#include "w32/window.h"

namespace w32::ctl {

struct Windows {
  struct Call {
    std::string call;  // "SetForegroundWindow", "AllowSetForegroundWindow", "Set…DpiAwarenessContext"
    std::uintptr_t target = 0;
    std::int64_t value = 0;
    BOOL result = 0;
    DWORD thread = 0;
    DWORD process = 0;
  };
  // The calls of this process, in order.
  static std::vector<Call> calls();
  // Another program takes the foreground (any window handle, or null).
  static void stealForeground(HWND hwnd);
  // While lifted, every SetForegroundWindow of a valid window succeeds.
  static void liftForegroundLock(bool lifted = true);
  static bool hasQueue(DWORD tid);
  // The whole window table of the root.
  static nlohmann::json table();
  // The process DPI-awareness context (null when never set).
  static DPI_AWARENESS_CONTEXT processDpiAwareness();
};


// Windows of other programs. A pseudo-process is a real idle child process (it ends with this
// process) whose process record names a Windows image, a token and a package; its seeded windows
// live in the window table like any program's windows, answer WM_GETTEXTLENGTH / WM_GETTEXT with
// their title (after the reply delay; a hung one never answers) and can be moved, hidden and
// destroyed from here between enumerations.
struct SeededWindow {
  std::u16string className;
  std::u16string title;
  RECT rect{100, 100, 900, 700};
  std::optional<RECT> clientRect;  // default: the window rectangle's size
  std::optional<RECT> frameBounds;  // DWMWA_EXTENDED_FRAME_BOUNDS; default: the window rectangle
  DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
  DWORD exStyle = 0;
  HWND owner = nullptr;
  HWND parent = nullptr;  // a child window of another window
  bool cloaked = false;
  UINT showCmd = SW_SHOWNORMAL;  // SW_SHOWMINIMIZED / SW_SHOWMAXIMIZED set WS_MINIMIZE / WS_MAXIMIZE
  std::chrono::milliseconds replyDelay{0};
  bool hung = false;
  DWORD tid = 0;  // default: the pseudo-process's id
  std::map<std::string, std::uintptr_t> props;
  HICON classIcon = nullptr;  // GetClassLongPtrW(GCLP_HICON)
};

struct PseudoProcesses {
  // imagePath is the Windows path ("C:\Windows\explorer.exe"); an empty package family is none.
  static DWORD start(const std::u16string& imagePath, const w32::sim::TokenState& token = {},
                     const std::u16string& packageFamilyName = {});
  // Ends the process; its windows leave the table.
  static void end(DWORD pid);
};

struct SeededWindows {
  // A new top-level window of pid at the top of the z-order.
  static HWND seed(DWORD pid, const SeededWindow& w);
  static void move(HWND hwnd, RECT rect);  // client rectangle follows the size
  static void show(HWND hwnd, bool visible);
  static void setTitle(HWND hwnd, const std::u16string& title);
  static void setStyle(HWND hwnd, DWORD style, DWORD exStyle);
  static void setCloaked(HWND hwnd, bool cloaked);
  static void setShowCmd(HWND hwnd, UINT showCmd);
  static void setHung(HWND hwnd, bool hung);
  static void setReplyDelay(HWND hwnd, std::chrono::milliseconds delay);
  static void toTop(HWND hwnd);
  static void destroy(HWND hwnd);
  // Any other change to a window's table entry.
  static void update(HWND hwnd, const std::function<void(nlohmann::json&)>& fn);
  static void setCursor(POINT pt);
};

}  // namespace w32::ctl
