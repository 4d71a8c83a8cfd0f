// Window basics: classes, windows (message-only ones too), per-thread message queues, window data,
// finding windows across processes (the window table `windows/table.json`), the foreground and the
// DPI-awareness calls.
#pragma once

#include "w32/types.h"

namespace w32 {

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using ATOM = WORD;
using PDWORD_PTR = DWORD_PTR*;

// Error codes of this area.
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80);

struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXA) == 80);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48);

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
static_assert(sizeof(CREATESTRUCTW) == 80);

struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

inline LPCWSTR MAKEINTATOM(ATOM a) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(a)); }

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSCHAR = 0x0106;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_ENTERSIZEMOVE = 0x0231;
inline constexpr UINT WM_EXITSIZEMOVE = 0x0232;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// Styles.
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_MAXIMIZE = 0x01000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr DWORD WS_EX_APPWINDOW = 0x00040000;
inline constexpr DWORD WS_EX_LAYERED = 0x00080000;
inline constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;
// A dialog template style that dialogs keep in their window style.
inline constexpr DWORD DS_MODALFRAME = 0x00000080;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Window data indexes.
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
inline constexpr int GWLP_HWNDPARENT = -8;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;
inline constexpr UINT SMTO_ERRORONEXIT = 0x0020;

inline constexpr DWORD ASFW_ANY = 0xFFFFFFFFu;

// --- Classes and windows ------------------------------------------------------------------------
// ERROR_CLASS_ALREADY_EXISTS for a name this process registered already.
ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
ATOM RegisterClassExA(const WNDCLASSEXA* lpwcx);
// ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
// hWndParent HWND_MESSAGE makes a message-only window (in this process only). Sends WM_NCCREATE and
// WM_CREATE; a FALSE / -1 answer fails the call.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only on the owning thread (else ERROR_ACCESS_DENIED). Sends WM_DESTROY, destroys the children,
// then sends WM_NCDESTROY.
BOOL DestroyWindow(HWND hWnd);
// WM_NCCREATE → TRUE, WM_CLOSE → DestroyWindow, WM_GETTEXT / WM_GETTEXTLENGTH / WM_SETTEXT on the
// title, everything else 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// --- Messages -----------------------------------------------------------------------------------
// A thread gets its queue on its first windowing call. Sent messages from other threads are handled
// inside GetMessage, PeekMessage and the sender-side waits of SendMessage.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID for a thread without a queue.
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Time-out on the platform clock: 0 with ERROR_TIMEOUT. A thread that has not pumped messages for
// 5 s of platform time is hung (SMTO_ABORTIFHUNG fails at once).
LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);
LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);

// --- Window data and finding --------------------------------------------------------------------
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// Top-level windows of every process of the root, front to back; class and title ignore case.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
HWND GetDesktopWindow();
BOOL IsWindow(HWND hWnd);

// --- Foreground ---------------------------------------------------------------------------------
HWND GetForegroundWindow();
// Succeeds when the caller's process owns the foreground (or there is none), was allowed by
// AllowSetForegroundWindow, or the control side lifted the foreground lock.
BOOL SetForegroundWindow(HWND hWnd);
// Recorded. Succeeds when the caller could set the foreground itself.
BOOL AllowSetForegroundWindow(DWORD dwProcessId);

// --- DPI awareness (recorded) -------------------------------------------------------------------
W32_DECLARE_HANDLE(DPI_AWARENESS_CONTEXT);
inline DPI_AWARENESS_CONTEXT const DPI_AWARENESS_CONTEXT_UNAWARE =
    reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(-1));
inline DPI_AWARENESS_CONTEXT const DPI_AWARENESS_CONTEXT_SYSTEM_AWARE =
    reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(-2));
inline DPI_AWARENESS_CONTEXT const DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE =
    reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(-3));
inline DPI_AWARENESS_CONTEXT const DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 =
    reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(-4));
inline DPI_AWARENESS_CONTEXT const DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED =
    reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(-5));

// Once per process: a second call fails with ERROR_ACCESS_DENIED; an unknown value with
// ERROR_INVALID_PARAMETER.
BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value);
// Returns the thread's previous context, or NULL for an unknown value.
DPI_AWARENESS_CONTEXT SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT dpiContext);
DPI_AWARENESS_CONTEXT GetThreadDpiAwarenessContext();
// FALSE when either value is not a context.
BOOL AreDpiAwarenessContextsEqual(DPI_AWARENESS_CONTEXT dpiContextA, DPI_AWARENESS_CONTEXT dpiContextB);


// --- Window model: enumeration, z-order, geometry, placement, properties ---------------------------
// Every top-level window of the root (this process's, other programs' and the seeded windows of
// pseudo-processes, w32/ctl/window.h) is one entry of the window table, front to back.
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

inline constexpr UINT GW_HWNDFIRST = 0;
inline constexpr UINT GW_HWNDLAST = 1;
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr UINT GW_OWNER = 4;
inline constexpr UINT GW_CHILD = 5;
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
inline constexpr UINT GA_ROOTOWNER = 3;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_NORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// HWND_TOP, HWND_BOTTOM, HWND_TOPMOST and HWND_NOTOPMOST come with w32/types.h.

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

inline constexpr UINT WPF_SETMINPOSITION = 0x0001;
inline constexpr UINT WPF_RESTORETOMAXIMIZED = 0x0002;
inline constexpr UINT WPF_ASYNCWINDOWPLACEMENT = 0x0004;

inline constexpr UINT RDW_INVALIDATE = 0x0001;
inline constexpr UINT RDW_INTERNALPAINT = 0x0002;
inline constexpr UINT RDW_ERASE = 0x0004;
inline constexpr UINT RDW_VALIDATE = 0x0008;
inline constexpr UINT RDW_NOINTERNALPAINT = 0x0010;
inline constexpr UINT RDW_NOERASE = 0x0020;
inline constexpr UINT RDW_NOCHILDREN = 0x0040;
inline constexpr UINT RDW_ALLCHILDREN = 0x0080;
inline constexpr UINT RDW_UPDATENOW = 0x0100;
inline constexpr UINT RDW_ERASENOW = 0x0200;
inline constexpr UINT RDW_FRAME = 0x0400;
inline constexpr UINT RDW_NOFRAME = 0x0800;

// Top-level windows front to back (message-only windows excluded); stops when the callback
// answers FALSE.
BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
// Descendants of hWndParent (the desktop window: every child window of the root).
BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);
// GW_HWNDPREV / GW_HWNDNEXT walk the top-level z-order; GW_OWNER gives the owner.
HWND GetWindow(HWND hWnd, UINT uCmd);
HWND GetParent(HWND hWnd);  // the parent of a child, else the owner
HWND GetAncestor(HWND hwnd, UINT gaFlags);
BOOL IsWindowVisible(HWND hWnd);
BOOL IsIconic(HWND hWnd);
BOOL IsZoomed(HWND hWnd);
// Enabled unless WS_DISABLED; every stand-in window is a Unicode window; no window hangs and
// none is registered for touch.
BOOL IsWindowEnabled(HWND hWnd);
BOOL IsWindowUnicode(HWND hWnd);
BOOL IsHungAppWindow(HWND hWnd);
BOOL IsTouchWindow(HWND hWnd, ULONG* pulFlags);
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);  // client coordinates: left and top are 0
// The placement keeps flags, ptMinPosition, ptMaxPosition and rcNormalPosition as last set (the
// points read (-1, -1) until set); a window that ends up normal takes rcNormalPosition as its
// rectangle. Recorded.
BOOL GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT* lpwndpl);
BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* lpwndpl);
BOOL ShowWindow(HWND hWnd, int nCmdShow);  // the previous visibility; recorded
BOOL ShowWindowAsync(HWND hWnd, int nCmdShow);  // recorded
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);  // recorded
// Window-position batches (per process). DeferWindowPos may hand back another handle than the one
// given (the given one is then gone, ctl::Windows::renewDeferHandles); it fails with NULL for an
// unknown batch or window, and a failing call frees the batch. EndDeferWindowPos applies the moves
// in order. All three are recorded.
HDWP BeginDeferWindowPos(int nNumWindows);
HDWP DeferWindowPos(HDWP hWinPosInfo, HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags);
BOOL EndDeferWindowPos(HDWP hWinPosInfo);
// Painting is not modelled: both check the window and are recorded.
BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags);
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
BOOL BringWindowToTop(HWND hWnd);  // recorded
HWND SetActiveWindow(HWND hWnd);  // recorded
HWND SetFocus(HWND hWnd);         // recorded
BOOL AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL fAttach);  // recorded
int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
LONG GetWindowLongW(HWND hWnd, int nIndex);
LONG GetWindowLongA(HWND hWnd, int nIndex);
// Window properties; they live with the window in the window table.
HANDLE GetPropW(HWND hWnd, LPCWSTR lpString);
HANDLE GetPropA(HWND hWnd, LPCSTR lpString);
BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData);
BOOL SetPropA(HWND hWnd, LPCSTR lpString, HANDLE hData);
HANDLE RemovePropA(HWND hWnd, LPCSTR lpString);
// The front-most visible top-level window containing the point.
HWND WindowFromPoint(POINT Point);
BOOL GetCursorPos(POINT* lpPoint);
BOOL SetCursorPos(int X, int Y);

// Screen to client coordinates of the window (its client area's top-left corner).
BOOL ScreenToClient(HWND hWnd, POINT* lpPoint);
// Injection name "ClientToScreen" (hwnd).
BOOL ClientToScreen(HWND hWnd, POINT* lpPoint);

// --- WinEvent hooks (out of context) --------------------------------------------------------------
using WINEVENTPROC = void (*)(HWINEVENTHOOK hWinEventHook, DWORD event, HWND hwnd, LONG idObject, LONG idChild,
                              DWORD idEventThread, DWORD dwmsEventTime);
inline constexpr DWORD EVENT_SYSTEM_FOREGROUND = 0x0003;
inline constexpr DWORD EVENT_SYSTEM_DESKTOPSWITCH = 0x0020;
inline constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr DWORD WINEVENT_SKIPOWNTHREAD = 0x0001;
inline constexpr DWORD WINEVENT_SKIPOWNPROCESS = 0x0002;
inline constexpr DWORD WINEVENT_INCONTEXT = 0x0004;
inline constexpr LONG OBJID_WINDOW = 0;
inline constexpr LONG CHILDID_SELF = 0;
// Out of context only (WINEVENT_INCONTEXT: ERROR_INVALID_PARAMETER). The callback runs on the
// hooking thread while it pumps messages, for the events of [eventMin, eventMax] this process's
// foreground changes and desktop switches raise (and those the control side raises).
HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE hmodWinEventProc, WINEVENTPROC pfnWinEventProc,
                              DWORD idProcess, DWORD idThread, DWORD dwFlags);
BOOL UnhookWinEvent(HWINEVENTHOOK hWinEventHook);

// Packaged apps: ERROR_SUCCESS with the family name, ERROR_INSUFFICIENT_BUFFER when it does not fit,
// APPMODEL_ERROR_NO_PACKAGE for an unpackaged process. Also exported by the modelled "kernel32.dll".
inline constexpr LONG APPMODEL_ERROR_NO_PACKAGE = 15700;
LONG GetPackageFamilyName(HANDLE hProcess, UINT32* packageFamilyNameLength, LPWSTR packageFamilyName);


// --- Frames, DPI, titles and the messages of a desktop program ---------------------------------
inline constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr UINT WM_DISPLAYCHANGE = 0x007E;
inline constexpr UINT WM_SIZING = 0x0214;
inline constexpr UINT WM_DPICHANGED = 0x02E0;
// WM_SIZING edges.
inline constexpr WPARAM WMSZ_LEFT = 1;
inline constexpr WPARAM WMSZ_RIGHT = 2;
inline constexpr WPARAM WMSZ_TOP = 3;
inline constexpr WPARAM WMSZ_TOPLEFT = 4;
inline constexpr WPARAM WMSZ_TOPRIGHT = 5;
inline constexpr WPARAM WMSZ_BOTTOM = 6;
inline constexpr WPARAM WMSZ_BOTTOMLEFT = 7;
inline constexpr WPARAM WMSZ_BOTTOMRIGHT = 8;

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr int COLOR_WINDOW = 5;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_DLGFRAME = 0x00400000;
inline constexpr UINT USER_DEFAULT_SCREEN_DPI = 96;

struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
};
static_assert(sizeof(WINDOWPOS) == 40);

// Stock resources by ordinal (the module's own resources are not modelled: the stock one answers).
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline LPCWSTR const IDC_ARROW = MAKEINTRESOURCEW(32512);
// A stock resource id taken by the A and the W calls alike.
struct StockResource {
  std::uintptr_t id;
  operator LPCSTR() const { return reinterpret_cast<LPCSTR>(id); }
  operator LPCWSTR() const { return reinterpret_cast<LPCWSTR>(id); }
};
inline constexpr StockResource IDI_APPLICATION{32512};
HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
// The stock icons (w32/icon.h).
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
HICON LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);

// The frame the styles add around a client rectangle at 96 DPI: a sizing border of 8 pixels
// (WS_THICKFRAME), else 3 (WS_CAPTION or WS_DLGFRAME) or 1 (WS_BORDER); a caption of 23 pixels
// (WS_CAPTION); a menu bar of 20.
BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle);
struct WINDOWINFO {
  DWORD cbSize;
  RECT rcWindow;
  RECT rcClient;  // screen coordinates
  DWORD dwStyle;
  DWORD dwExStyle;
  DWORD dwWindowStatus;  // WS_ACTIVECAPTION for the foreground window
  UINT cxWindowBorders;
  UINT cyWindowBorders;
  WORD atomWindowType;
  WORD wCreatorVersion;
};
static_assert(sizeof(WINDOWINFO) == 60);
inline constexpr DWORD WS_ACTIVECAPTION = 0x0001;
// Rectangles, styles and borders of a window; cbSize is not checked (as on Windows). Failable by
// injection ("GetWindowInfo", hwnd).
BOOL GetWindowInfo(HWND hwnd, WINDOWINFO* pwi);
// The DPI of the monitor nearest to the window for a window made by a per-monitor-aware thread,
// else 96. 0 for an invalid window.
UINT GetDpiForWindow(HWND hwnd);
// On another process's window the title travels through that process's message channel.
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
// Sends a pending WM_PAINT at once.
BOOL UpdateWindow(HWND hWnd);

}  // namespace w32
