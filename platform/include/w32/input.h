// Input: SendInput and mouse_event (both recorded in journals the control side reads), low-level
// keyboard and mouse hooks, raw mouse input, the cursor's visibility, keyboard layouts and the
// input desktop. Real input from the control side and injected input take the same road: raw input
// to the registered windows, then the low-level hooks (last installed first, each on its own thread,
// within the hook time-out), then Windows (the cursor moves, the key is delivered).
#pragma once

#include <cstddef>

#include "w32/types.h"

namespace w32 {

inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD INPUT_HARDWARE = 2;

inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD KEYEVENTF_UNICODE = 0x0004;
inline constexpr DWORD KEYEVENTF_SCANCODE = 0x0008;

inline constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
inline constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr DWORD MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr DWORD MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr DWORD MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr DWORD MOUSEEVENTF_XUP = 0x0100;
inline constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr DWORD MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr DWORD MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;
inline constexpr DWORD XBUTTON1 = 0x0001;
inline constexpr DWORD XBUTTON2 = 0x0002;
inline constexpr int WHEEL_DELTA = 120;

struct MOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(MOUSEINPUT) == 32);

struct KEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(KEYBDINPUT) == 24);

struct HARDWAREINPUT {
  DWORD uMsg;
  WORD wParamL;
  WORD wParamH;
};
static_assert(sizeof(HARDWAREINPUT) == 8);

struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
    HARDWAREINPUT hi;
  };
};
static_assert(sizeof(INPUT) == 40);
static_assert(offsetof(INPUT, mi) == 8);
using LPINPUT = INPUT*;

// Inserts the events in order; returns how many were inserted (0 with the last error set on
// failure). cbSize must be sizeof(INPUT).
UINT SendInput(UINT cInputs, LPINPUT pInputs, int cbSize);
// The older form of one mouse INPUT; recorded beside the SendInput journal, then the same road.
void mouse_event(DWORD dwFlags, DWORD dx, DWORD dy, DWORD dwData, ULONG_PTR dwExtraInfo);

// The top bit (0x8000) while the key is down: keys that reached Windows past the hooks, and the
// state the control side sets. The "pressed since the last call" bit is not modelled. 0 for codes
// outside 0..255.
SHORT GetAsyncKeyState(int vKey);

// --- Mouse and keyboard messages --------------------------------------------------------------------
inline constexpr UINT WM_INPUT = 0x00FF;
// WM_KEYDOWN, WM_KEYUP and WM_SYSKEYDOWN are in w32/window.h.
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_XBUTTONDOWN = 0x020B;
inline constexpr UINT WM_XBUTTONUP = 0x020C;
inline constexpr UINT WM_MOUSEHWHEEL = 0x020E;

// --- Low-level hooks ---------------------------------------------------------------------------------
inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;
inline constexpr DWORD LLKHF_EXTENDED = 0x01;
inline constexpr DWORD LLKHF_LOWER_IL_INJECTED = 0x02;
inline constexpr DWORD LLKHF_INJECTED = 0x10;
inline constexpr DWORD LLKHF_ALTDOWN = 0x20;
inline constexpr DWORD LLKHF_UP = 0x80;
inline constexpr DWORD LLMHF_INJECTED = 0x01;

using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

struct KBDLLHOOKSTRUCT {
  DWORD vkCode;
  DWORD scanCode;
  DWORD flags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(KBDLLHOOKSTRUCT) == 24);

struct MSLLHOOKSTRUCT {
  POINT pt;
  DWORD mouseData;
  DWORD flags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(MSLLHOOKSTRUCT) == 32);

// WH_KEYBOARD_LL / WH_MOUSE_LL only (others: ERROR_INVALID_HOOK_FILTER); dwThreadId must be 0
// (ERROR_INVALID_PARAMETER). The procedure runs on the installing thread while it pumps messages;
// a procedure that does not answer within the hook time-out is skipped for that event. A non-zero
// answer swallows the event: later hooks and Windows never see it.
HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId);
HHOOK SetWindowsHookExA(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId);
// ERROR_INVALID_HOOK_HANDLE for a hook that is not installed.
BOOL UnhookWindowsHookEx(HHOOK hhk);
// The chain goes on after this hook whenever it answers 0; CallNextHookEx answers 0.
LRESULT CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);
inline constexpr DWORD ERROR_INVALID_HOOK_FILTER = 1426;
inline constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;

// --- Raw input (mouse) ---------------------------------------------------------------------------------
W32_DECLARE_HANDLE(HRAWINPUT);
inline constexpr DWORD RIM_TYPEMOUSE = 0;
inline constexpr DWORD RIM_TYPEKEYBOARD = 1;
inline constexpr DWORD RIM_TYPEHID = 2;
inline constexpr UINT RID_INPUT = 0x10000003;
inline constexpr UINT RID_HEADER = 0x10000005;
inline constexpr DWORD RIDEV_REMOVE = 0x00000001;
inline constexpr DWORD RIDEV_INPUTSINK = 0x00000100;
inline constexpr USHORT MOUSE_MOVE_RELATIVE = 0x00;
inline constexpr USHORT MOUSE_MOVE_ABSOLUTE = 0x01;
inline constexpr USHORT MOUSE_VIRTUAL_DESKTOP = 0x02;
inline constexpr USHORT MOUSE_MOVE_NOCOALESCE = 0x08;
inline constexpr USHORT RI_MOUSE_LEFT_BUTTON_DOWN = 0x0001;
inline constexpr USHORT RI_MOUSE_LEFT_BUTTON_UP = 0x0002;
inline constexpr USHORT RI_MOUSE_RIGHT_BUTTON_DOWN = 0x0004;
inline constexpr USHORT RI_MOUSE_RIGHT_BUTTON_UP = 0x0008;
inline constexpr USHORT RI_MOUSE_MIDDLE_BUTTON_DOWN = 0x0010;
inline constexpr USHORT RI_MOUSE_MIDDLE_BUTTON_UP = 0x0020;
inline constexpr USHORT RI_MOUSE_BUTTON_4_DOWN = 0x0040;
inline constexpr USHORT RI_MOUSE_BUTTON_4_UP = 0x0080;
inline constexpr USHORT RI_MOUSE_BUTTON_5_DOWN = 0x0100;
inline constexpr USHORT RI_MOUSE_BUTTON_5_UP = 0x0200;
inline constexpr USHORT RI_MOUSE_WHEEL = 0x0400;
inline constexpr USHORT RI_MOUSE_HWHEEL = 0x0800;

struct RAWINPUTHEADER {
  DWORD dwType;
  DWORD dwSize;
  HANDLE hDevice;
  WPARAM wParam;
};
static_assert(sizeof(RAWINPUTHEADER) == 24);

struct RAWMOUSE {
  USHORT usFlags;
  union {
    ULONG ulButtons;
    struct {
      USHORT usButtonFlags;
      USHORT usButtonData;
    };
  };
  ULONG ulRawButtons;
  LONG lLastX;
  LONG lLastY;
  ULONG ulExtraInformation;
};
static_assert(sizeof(RAWMOUSE) == 24);

struct RAWKEYBOARD {
  USHORT MakeCode;
  USHORT Flags;
  USHORT Reserved;
  USHORT VKey;
  UINT Message;
  ULONG ExtraInformation;
};
static_assert(sizeof(RAWKEYBOARD) == 16);

// A HID packet: dwCount reports of dwSizeHid bytes each follow from bRawData on (header.dwSize
// covers them all).
struct RAWHID {
  DWORD dwSizeHid;
  DWORD dwCount;
  BYTE bRawData[1];
};
static_assert(sizeof(RAWHID) == 12);
struct RAWINPUT {
  RAWINPUTHEADER header;
  union {
    RAWMOUSE mouse;
    RAWKEYBOARD keyboard;
    RAWHID hid;
  } data;
};
static_assert(sizeof(RAWINPUT) == 48);
static_assert(offsetof(RAWINPUT, data) == 24);

struct RAWINPUTDEVICE {
  USHORT usUsagePage;
  USHORT usUsage;
  DWORD dwFlags;
  HWND hwndTarget;
};
static_assert(sizeof(RAWINPUTDEVICE) == 16);

// Mouse (usage page 1, usage 2) and precision touchpads (page 0x0D, usage 0x05; see w32/hid.h)
// only; RIDEV_REMOVE with a null target; a target must be a window
// of this process (ERROR_INVALID_WINDOW_HANDLE). Each mouse event is posted as WM_INPUT to the
// registered window, lParam the HRAWINPUT.
BOOL RegisterRawInputDevices(const RAWINPUTDEVICE* pRawInputDevices, UINT uiNumDevices, UINT cbSize);
// RID_INPUT: pData null answers the size in *pcbSize (HID packets: header and reports); a short buffer gives (UINT)-1 with
// ERROR_INSUFFICIENT_BUFFER; else the bytes copied.
UINT GetRawInputData(HRAWINPUT hRawInput, UINT uiCommand, LPVOID pData, UINT* pcbSize, UINT cbSizeHeader);

// --- Cursor ----------------------------------------------------------------------------------------
inline constexpr DWORD CURSOR_SHOWING = 0x00000001;
inline constexpr DWORD CURSOR_SUPPRESSED = 0x00000002;
struct CURSORINFO {
  DWORD cbSize;
  DWORD flags;
  HCURSOR hCursor;
  POINT ptScreenPos;
};
static_assert(sizeof(CURSORINFO) == 24);
// The display counter of the machine: shown while it is 0 or more.
int ShowCursor(BOOL bShow);
// cbSize must be sizeof(CURSORINFO) (ERROR_INVALID_PARAMETER).
BOOL GetCursorInfo(CURSORINFO* pci);

// --- Keyboard layout ---------------------------------------------------------------------------------
W32_DECLARE_HANDLE(HKL);
inline constexpr UINT MAPVK_VK_TO_VSC = 0;
inline constexpr UINT MAPVK_VSC_TO_VK = 1;
inline constexpr UINT MAPVK_VSC_TO_VK_EX = 3;
inline constexpr UINT MAPVK_VK_TO_VSC_EX = 4;
// Every thread has the US layout, 0x04090409.
HKL GetKeyboardLayout(DWORD idThread);
// The US layout; the _EX forms carry 0xE0 / 0xE1 prefixes (0xE04B for VK_LEFT, 0xE11D for VK_PAUSE)
// and tell left from right; 0 when nothing maps.
UINT MapVirtualKeyExA(UINT uCode, UINT uMapType, HKL dwhkl);

inline constexpr BYTE VK_SHIFT = 0x10;
inline constexpr BYTE VK_CONTROL = 0x11;
inline constexpr BYTE VK_MENU = 0x12;
inline constexpr BYTE VK_PAUSE = 0x13;
inline constexpr BYTE VK_LEFT = 0x25;
inline constexpr BYTE VK_LWIN = 0x5B;
inline constexpr BYTE VK_RWIN = 0x5C;
inline constexpr BYTE VK_LSHIFT = 0xA0;
inline constexpr BYTE VK_RSHIFT = 0xA1;
inline constexpr BYTE VK_LCONTROL = 0xA2;
inline constexpr BYTE VK_RCONTROL = 0xA3;
inline constexpr BYTE VK_LMENU = 0xA4;
inline constexpr BYTE VK_RMENU = 0xA5;

// --- Input desktop -------------------------------------------------------------------------------
inline constexpr DWORD DESKTOP_ENUMERATE = 0x0040;
// Fails with ERROR_ACCESS_DENIED while the secure desktop is the input desktop.
HDESK OpenInputDesktop(DWORD dwFlags, BOOL fInherit, DWORD dwDesiredAccess);
BOOL CloseDesktop(HDESK hDesktop);

// Recorded with the cursor position at the call (w32/ctl/input.h MouseEvents).
void mouse_event(DWORD dwFlags, DWORD dx, DWORD dy, DWORD dwData, ULONG_PTR dwExtraInfo);

}  // namespace w32
