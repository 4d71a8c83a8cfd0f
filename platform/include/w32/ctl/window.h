// Control side of window basics: the foreground, the ordered journal of window calls, queues,
// window-position batches and the machine-wide window table.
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
  // One call of this process. target is the window (AttachThreadInput: idAttach; the batch calls:
  // the batch handle, DeferWindowPos: the window). value and args by call:
  //   SetWindowPos                 args {insertAfter, x, y, cx, cy, flags}
  //   BeginDeferWindowPos          value n; target the new batch (0 on failure)
  //   DeferWindowPos               value the handle handed back; args {batch, insertAfter, x, y, cx, cy, flags}
  //   EndDeferWindowPos            value the number of moves applied
  //   SetWindowPlacement           args {flags, showCmd, ptMin.x, ptMin.y, ptMax.x, ptMax.y, l, t, r, b}
  //   ShowWindow, ShowWindowAsync  value nCmdShow
  //   PostMessageW, PostMessageA   value the message; args {wParam, lParam}
  //   RedrawWindow                 value flags; args the update rectangle when given
  //   InvalidateRect               value bErase; args the rectangle when given
  //   AttachThreadInput            value fAttach; args {idAttachTo}
  //   SetForegroundWindow, BringWindowToTop, SetActiveWindow, SetFocus
  //   AllowSetForegroundWindow (target the pid), Set…DpiAwarenessContext (value the context)
  struct Call {
    std::string call;
    std::uintptr_t target = 0;
    std::int64_t value = 0;
    BOOL result = 0;
    DWORD thread = 0;
    DWORD process = 0;
    std::vector<std::int64_t> args;
  };
  // The calls of this process, in order.
  static std::vector<Call> calls();
  static void clearCalls();
  // While set, every successful DeferWindowPos hands back a new batch handle (the old one is gone).
  static void renewDeferHandles(bool renew = true);
  // Batches begun and neither ended nor failed.
  static std::size_t openDeferBatches();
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
// live in the window table like any program's windows and can be moved, hidden and destroyed from
// here between enumerations. A seeded window answers a sent message after its reply delay (a hung
// one never): by the row of its answer table for that message, else as DefWindowProc does (its title
// for WM_GETTEXTLENGTH / WM_GETTEXT, 0 otherwise). Posts to it always succeed. Every message sent
// or posted to a seeded window by this process is recorded (SeededWindows::messages).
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

// One row of a seeded window's answer table.
struct Answer {
  LRESULT result = 0;
  std::optional<std::chrono::milliseconds> delay;  // default: the window's reply delay
  bool none = false;                               // never answers (as a hung window)
  std::optional<WPARAM> wParam;  // a row for this wParam only (WM_GETICON's ICON_BIG / ICON_SMALL); it
                                 // wins over the message's row for any wParam
};

struct SeededMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool posted = false;  // else sent
  DWORD thread = 0;     // the sending thread
};

// Where SetWindowPlacement and SetWindowPos of a window land: shifted by (dx, dy), or nowhere
// (the call succeeds and the window stays where it is), as a window that adjusts or refuses moves.
struct Landing {
  LONG dx = 0;
  LONG dy = 0;
  bool ignored = false;
};

struct SeededWindows {
  // A new top-level window of pid at the top of the z-order.
  static HWND seed(DWORD pid, const SeededWindow& w);
  // Seeds several windows in one write, as if seeded one after another (the last one in front).
  static std::vector<HWND> seedAll(DWORD pid, const std::vector<SeededWindow>& ws);
  static void move(HWND hwnd, RECT rect);  // client rectangle follows the size
  static void show(HWND hwnd, bool visible);
  static void setTitle(HWND hwnd, const std::u16string& title);
  static void setStyle(HWND hwnd, DWORD style, DWORD exStyle);
  static void setCloaked(HWND hwnd, bool cloaked);
  static void setShowCmd(HWND hwnd, UINT showCmd);
  static void setHung(HWND hwnd, bool hung);
  static void setReplyDelay(HWND hwnd, std::chrono::milliseconds delay);
  // Any window of the table; a default Landing puts moves back where they are asked for.
  static void setLanding(HWND hwnd, const Landing& landing);
  static void toTop(HWND hwnd);
  static void destroy(HWND hwnd);
  // Any other change to a window's table entry.
  static void update(HWND hwnd, const std::function<void(nlohmann::json&)>& fn);
  static void setCursor(POINT pt);
  // Sets (or replaces) the window's answer to one message; clearAnswer drops the row.
  static void answer(HWND hwnd, UINT message, const Answer& a);
  static void clearAnswer(HWND hwnd, UINT message, std::optional<WPARAM> wParam = std::nullopt);
  // Messages this process sent or posted to the window, in order (of the latest 4096 to any
  // seeded window; older ones are dropped).
  static std::vector<SeededMessage> messages(HWND hwnd);
  static void clearMessages();
};

}  // namespace w32::ctl
