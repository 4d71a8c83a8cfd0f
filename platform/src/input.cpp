#include "w32/input.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "internal/hid_internal.h"
#include "internal/input_internal.h"
#include "internal/winevent_internal.h"
#include "internal/process_internal.h"
#include "internal/window_internal.h"
#include "w32/clock.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {
namespace {

struct LowLevelHook {
  std::uintptr_t id;
  int type;
  HOOKPROC proc;
  DWORD tid;
};

struct RawTarget {
  HWND hwnd = nullptr;
  DWORD flags = 0;
};

struct State {
  std::mutex mutex;
  std::vector<sim::input::Injected> journal;
  std::vector<sim::input::MouseEvent> mouseEvents;
  std::vector<sim::input::Delivered> delivered;
  std::size_t calls = 0;
  std::optional<std::pair<UINT, DWORD>> shortInsert;
  std::vector<LowLevelHook> hooks;  // in installation order
  std::uintptr_t nextHook = 0x5A0010;
  std::chrono::milliseconds hookTimeout{1000};
  std::optional<RawTarget> rawMouse;
  std::map<std::uintptr_t, RAWINPUT> raw;  // the last packets, by handle
  std::uintptr_t nextRaw = 0x3B0010;
  std::optional<UINT> misreport;
  int cursorCount = 0;
  bool keysDown[256] = {};  // the asynchronous key state of the machine
  bool altDown = false;
  bool secureDesktop = false;
  std::map<std::uintptr_t, bool> desktops;
  std::uintptr_t nextDesktop = 0x6C0010;
};

State& S() {
  static State* s = new State();
  return *s;
}

constexpr std::size_t kRawKept = 4096;

// The hooks of one type, newest first.
std::vector<LowLevelHook> HooksOf(int type) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::vector<LowLevelHook> out;
  for (auto it = S().hooks.rbegin(); it != S().hooks.rend(); ++it)
    if (it->type == type) out.push_back(*it);
  return out;
}

bool Installed(std::uintptr_t id) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return std::any_of(S().hooks.begin(), S().hooks.end(), [&](const LowLevelHook& h) { return h.id == id; });
}

// Runs the chain; true when a hook swallowed the event.
template <class Record>
bool RunChain(int type, WPARAM message, const Record& record) {
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    timeout = S().hookTimeout;
  }
  for (const auto& h : HooksOf(type)) {
    auto id = h.id;
    auto proc = h.proc;
    auto answer = procimpl::win::RunOnThread(
        h.tid,
        [=]() -> LRESULT {
          if (!Installed(id)) return 0;
          Record copy = record;
          return proc(HC_ACTION, message, reinterpret_cast<LPARAM>(&copy));
        },
        timeout);
    if (answer && *answer != 0) return true;
  }
  return false;
}

void PostRaw(const RAWMOUSE& mouse, HANDLE device) {
  RawTarget target;
  std::uintptr_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (!S().rawMouse) return;
    target = *S().rawMouse;
    RAWINPUT r{};
    r.header.dwType = RIM_TYPEMOUSE;
    r.header.dwSize = sizeof(RAWINPUT);
    r.header.hDevice = device;
    r.header.wParam = (target.flags & RIDEV_INPUTSINK) ? 1 : 0;
    r.data.mouse = mouse;
    handle = S().nextRaw;
    S().nextRaw += 4;
    S().raw[handle] = r;
    while (S().raw.size() > kRawKept) S().raw.erase(S().raw.begin());
  }
  if (!(target.flags & RIDEV_INPUTSINK) && GetForegroundWindow() != target.hwnd) return;
  PostMessageW(target.hwnd, WM_INPUT, (target.flags & RIDEV_INPUTSINK) ? 1 : 0, static_cast<LPARAM>(handle));
}

LONG Clamp(LONG v, LONG lo, LONG hi) { return hi < lo ? v : std::min(std::max(v, lo), hi); }

void Deliver(bool keyboard, UINT message, const KBDLLHOOKSTRUCT& key, const MSLLHOOKSTRUCT& mouse) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().delivered.push_back({keyboard, message, key, mouse});
  if (keyboard && key.vkCode < 256) S().keysDown[key.vkCode] = (key.flags & LLKHF_UP) == 0;
}

// A mouse packet from the device or from an injection: raw input, then every message through the
// hooks; what passes reaches Windows.
void MouseRoad(const RAWMOUSE& m, HANDLE device, bool injected, ULONG_PTR extra) {
  PostRaw(m, device);
  POINT cur{};
  GetCursorPos(&cur);
  int vl = GetSystemMetrics(SM_XVIRTUALSCREEN), vt = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  MSLLHOOKSTRUCT base{};
  base.flags = injected ? LLMHF_INJECTED : 0;
  base.time = GetTickCount();
  base.dwExtraInfo = extra;
  bool moves = (m.usFlags & MOUSE_MOVE_ABSOLUTE) != 0 || m.lLastX != 0 || m.lLastY != 0 ||
               (m.usButtonFlags & 0x0FFF) == 0;
  if (moves) {
    POINT to = cur;
    if (m.usFlags & MOUSE_MOVE_ABSOLUTE) {
      int w = vw, h = vh, l = vl, t = vt;
      if (!(m.usFlags & MOUSE_VIRTUAL_DESKTOP)) {
        w = GetSystemMetrics(SM_CXSCREEN);
        h = GetSystemMetrics(SM_CYSCREEN);
        l = t = 0;
      }
      to.x = l + static_cast<LONG>((static_cast<double>(m.lLastX) * std::max(0, w - 1)) / 65535.0 + 0.5);
      to.y = t + static_cast<LONG>((static_cast<double>(m.lLastY) * std::max(0, h - 1)) / 65535.0 + 0.5);
    } else {
      to.x += m.lLastX;
      to.y += m.lLastY;
    }
    if (vw > 0 && vh > 0) {
      to.x = Clamp(to.x, vl, vl + vw - 1);
      to.y = Clamp(to.y, vt, vt + vh - 1);
    }
    MSLLHOOKSTRUCT e = base;
    e.pt = to;
    if (!RunChain(WH_MOUSE_LL, WM_MOUSEMOVE, e)) {
      SetCursorPos(to.x, to.y);
      cur = to;
      Deliver(false, WM_MOUSEMOVE, {}, e);
    }
  }
  struct Button {
    USHORT flag;
    UINT message;
    DWORD data;
  };
  const Button buttons[] = {{RI_MOUSE_LEFT_BUTTON_DOWN, WM_LBUTTONDOWN, 0},
                            {RI_MOUSE_LEFT_BUTTON_UP, WM_LBUTTONUP, 0},
                            {RI_MOUSE_RIGHT_BUTTON_DOWN, WM_RBUTTONDOWN, 0},
                            {RI_MOUSE_RIGHT_BUTTON_UP, WM_RBUTTONUP, 0},
                            {RI_MOUSE_MIDDLE_BUTTON_DOWN, WM_MBUTTONDOWN, 0},
                            {RI_MOUSE_MIDDLE_BUTTON_UP, WM_MBUTTONUP, 0},
                            {RI_MOUSE_BUTTON_4_DOWN, WM_XBUTTONDOWN, XBUTTON1 << 16},
                            {RI_MOUSE_BUTTON_4_UP, WM_XBUTTONUP, XBUTTON1 << 16},
                            {RI_MOUSE_BUTTON_5_DOWN, WM_XBUTTONDOWN, XBUTTON2 << 16},
                            {RI_MOUSE_BUTTON_5_UP, WM_XBUTTONUP, XBUTTON2 << 16},
                            {RI_MOUSE_WHEEL, WM_MOUSEWHEEL, static_cast<DWORD>(m.usButtonData) << 16},
                            {RI_MOUSE_HWHEEL, WM_MOUSEHWHEEL, static_cast<DWORD>(m.usButtonData) << 16}};
  for (const auto& b : buttons) {
    if (!(m.usButtonFlags & b.flag)) continue;
    MSLLHOOKSTRUCT e = base;
    e.pt = cur;
    e.mouseData = b.data;
    if (!RunChain(WH_MOUSE_LL, b.message, e)) Deliver(false, b.message, {}, e);
  }
}

bool IsAlt(DWORD vk) { return vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU; }

bool KeyRoad(DWORD vk, DWORD scan, bool down, bool extended, bool injected, ULONG_PTR extra) {
  KBDLLHOOKSTRUCT k{};
  k.vkCode = vk;
  k.scanCode = scan;
  k.time = GetTickCount();
  k.dwExtraInfo = extra;
  bool alt;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (IsAlt(vk) && down) S().altDown = true;
    alt = S().altDown;
    if (IsAlt(vk) && !down) S().altDown = false;
  }
  k.flags = (extended ? LLKHF_EXTENDED : 0) | (injected ? LLKHF_INJECTED : 0) | (alt ? LLKHF_ALTDOWN : 0) |
            (down ? 0 : LLKHF_UP);
  UINT message = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
  if (RunChain(WH_KEYBOARD_LL, message, k)) return false;
  Deliver(true, message, k, {});
  return true;
}

// MOUSEEVENTF_* of an injection as the raw packet Windows makes of it.
RAWMOUSE RawOf(const MOUSEINPUT& mi) {
  RAWMOUSE r{};
  if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE)
    r.usFlags = MOUSE_MOVE_ABSOLUTE | ((mi.dwFlags & MOUSEEVENTF_VIRTUALDESK) ? MOUSE_VIRTUAL_DESKTOP : 0);
  if (mi.dwFlags & MOUSEEVENTF_MOVE) {
    r.lLastX = mi.dx;
    r.lLastY = mi.dy;
  }
  USHORT b = 0;
  if (mi.dwFlags & MOUSEEVENTF_LEFTDOWN) b |= RI_MOUSE_LEFT_BUTTON_DOWN;
  if (mi.dwFlags & MOUSEEVENTF_LEFTUP) b |= RI_MOUSE_LEFT_BUTTON_UP;
  if (mi.dwFlags & MOUSEEVENTF_RIGHTDOWN) b |= RI_MOUSE_RIGHT_BUTTON_DOWN;
  if (mi.dwFlags & MOUSEEVENTF_RIGHTUP) b |= RI_MOUSE_RIGHT_BUTTON_UP;
  if (mi.dwFlags & MOUSEEVENTF_MIDDLEDOWN) b |= RI_MOUSE_MIDDLE_BUTTON_DOWN;
  if (mi.dwFlags & MOUSEEVENTF_MIDDLEUP) b |= RI_MOUSE_MIDDLE_BUTTON_UP;
  if (mi.dwFlags & MOUSEEVENTF_XDOWN) b |= (mi.mouseData & XBUTTON2) ? RI_MOUSE_BUTTON_5_DOWN : RI_MOUSE_BUTTON_4_DOWN;
  if (mi.dwFlags & MOUSEEVENTF_XUP) b |= (mi.mouseData & XBUTTON2) ? RI_MOUSE_BUTTON_5_UP : RI_MOUSE_BUTTON_4_UP;
  if (mi.dwFlags & MOUSEEVENTF_WHEEL) {
    b |= RI_MOUSE_WHEEL;
    r.usButtonData = static_cast<USHORT>(mi.mouseData);
  } else if (mi.dwFlags & MOUSEEVENTF_HWHEEL) {
    b |= RI_MOUSE_HWHEEL;
    r.usButtonData = static_cast<USHORT>(mi.mouseData);
  }
  r.usButtonFlags = b;
  r.ulExtraInformation = static_cast<ULONG>(mi.dwExtraInfo);
  return r;
}

void InjectRoad(const INPUT& in) {
  if (in.type == INPUT_MOUSE) {
    RAWMOUSE r = RawOf(in.mi);
    // A move flag with no motion still moves (to the same point), a packet without flags does not.
    if (!(in.mi.dwFlags & MOUSEEVENTF_MOVE) && r.usButtonFlags == 0) return;
    if (!(in.mi.dwFlags & MOUSEEVENTF_MOVE)) r.usFlags = 0;
    MouseRoad(r, nullptr, true, in.mi.dwExtraInfo);
  } else if (in.type == INPUT_KEYBOARD) {
    const auto& ki = in.ki;
    bool extended = (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0;
    DWORD vk = ki.wVk;
    if (ki.dwFlags & KEYEVENTF_UNICODE) {
      vk = 0xE7;  // VK_PACKET
    } else if (ki.dwFlags & KEYEVENTF_SCANCODE) {
      vk = MapVirtualKeyExA(extended ? (0xE000u | ki.wScan) : ki.wScan, MAPVK_VSC_TO_VK_EX, nullptr);
    }
    KeyRoad(vk, ki.wScan, (ki.dwFlags & KEYEVENTF_KEYUP) == 0, extended, true, ki.dwExtraInfo);
  }
}

// US layout, scan code set 1: {scan (with 0xE0 / 0xE1 prefix), VK with sides, VK without sides}.
struct KeyMap {
  UINT scan;
  UINT vkEx;
  UINT vk;
};
constexpr KeyMap kUs[] = {
    {0x01, 0x1B, 0x1B}, {0x02, '1', '1'}, {0x03, '2', '2'}, {0x04, '3', '3'}, {0x05, '4', '4'},
    {0x06, '5', '5'}, {0x07, '6', '6'}, {0x08, '7', '7'}, {0x09, '8', '8'}, {0x0A, '9', '9'},
    {0x0B, '0', '0'}, {0x0C, 0xBD, 0xBD}, {0x0D, 0xBB, 0xBB}, {0x0E, 0x08, 0x08}, {0x0F, 0x09, 0x09},
    {0x10, 'Q', 'Q'}, {0x11, 'W', 'W'}, {0x12, 'E', 'E'}, {0x13, 'R', 'R'}, {0x14, 'T', 'T'},
    {0x15, 'Y', 'Y'}, {0x16, 'U', 'U'}, {0x17, 'I', 'I'}, {0x18, 'O', 'O'}, {0x19, 'P', 'P'},
    {0x1A, 0xDB, 0xDB}, {0x1B, 0xDD, 0xDD}, {0x1C, 0x0D, 0x0D}, {0x1D, 0xA2, 0x11}, {0x1E, 'A', 'A'},
    {0x1F, 'S', 'S'}, {0x20, 'D', 'D'}, {0x21, 'F', 'F'}, {0x22, 'G', 'G'}, {0x23, 'H', 'H'},
    {0x24, 'J', 'J'}, {0x25, 'K', 'K'}, {0x26, 'L', 'L'}, {0x27, 0xBA, 0xBA}, {0x28, 0xDE, 0xDE},
    {0x29, 0xC0, 0xC0}, {0x2A, 0xA0, 0x10}, {0x2B, 0xDC, 0xDC}, {0x2C, 'Z', 'Z'}, {0x2D, 'X', 'X'},
    {0x2E, 'C', 'C'}, {0x2F, 'V', 'V'}, {0x30, 'B', 'B'}, {0x31, 'N', 'N'}, {0x32, 'M', 'M'},
    {0x33, 0xBC, 0xBC}, {0x34, 0xBE, 0xBE}, {0x35, 0xBF, 0xBF}, {0x36, 0xA1, 0x10}, {0x37, 0x6A, 0x6A},
    {0x38, 0xA4, 0x12}, {0x39, 0x20, 0x20}, {0x3A, 0x14, 0x14}, {0x3B, 0x70, 0x70}, {0x3C, 0x71, 0x71},
    {0x3D, 0x72, 0x72}, {0x3E, 0x73, 0x73}, {0x3F, 0x74, 0x74}, {0x40, 0x75, 0x75}, {0x41, 0x76, 0x76},
    {0x42, 0x77, 0x77}, {0x43, 0x78, 0x78}, {0x44, 0x79, 0x79}, {0x45, 0x90, 0x90}, {0x46, 0x91, 0x91},
    {0x47, 0x24, 0x24}, {0x48, 0x26, 0x26}, {0x49, 0x21, 0x21}, {0x4A, 0x6D, 0x6D}, {0x4B, 0x25, 0x25},
    {0x4C, 0x0C, 0x0C}, {0x4D, 0x27, 0x27}, {0x4E, 0x6B, 0x6B}, {0x4F, 0x23, 0x23}, {0x50, 0x28, 0x28},
    {0x51, 0x22, 0x22}, {0x52, 0x2D, 0x2D}, {0x53, 0x2E, 0x2E}, {0x56, 0xE2, 0xE2}, {0x57, 0x7A, 0x7A},
    {0x58, 0x7B, 0x7B}, {0xE01C, 0x0D, 0x0D}, {0xE01D, 0xA3, 0x11}, {0xE035, 0x6F, 0x6F},
    {0xE037, 0x2C, 0x2C}, {0xE038, 0xA5, 0x12}, {0xE047, 0x24, 0x24}, {0xE048, 0x26, 0x26},
    {0xE049, 0x21, 0x21}, {0xE04B, 0x25, 0x25}, {0xE04D, 0x27, 0x27}, {0xE04F, 0x23, 0x23},
    {0xE050, 0x28, 0x28}, {0xE051, 0x22, 0x22}, {0xE052, 0x2D, 0x2D}, {0xE053, 0x2E, 0x2E},
    {0xE05B, 0x5B, 0x5B}, {0xE05C, 0x5C, 0x5C}, {0xE05D, 0x5D, 0x5D}, {0xE11D, 0x13, 0x13},
};

// Virtual keys whose key sits in the extended block (their scan codes carry 0xE0).
bool ExtendedVk(UINT vk) {
  switch (vk) {
    case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: case 0x28:
    case 0x2C: case 0x2D: case 0x2E: case 0x5B: case 0x5C: case 0x5D: case 0x6F: case 0xA3: case 0xA5:
      return true;
    default:
      return false;
  }
}

UINT VkToScan(UINT vk) {
  // The number pad's digits share their keys with the navigation block.
  static constexpr UINT kPad[] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  if (vk >= 0x60 && vk <= 0x69) return kPad[vk - 0x60];
  if (vk == 0x6E) return 0x53;
  if (vk == VK_SHIFT) return 0x2A;
  if (vk == VK_CONTROL) return 0x1D;
  if (vk == VK_MENU) return 0x38;
  if (vk == VK_PAUSE) return 0xE11D;
  bool ext = ExtendedVk(vk);
  for (const auto& k : kUs) {
    if (k.vkEx != vk) continue;
    bool kExt = (k.scan & 0xFF00) == 0xE000;
    if (kExt == ext) return k.scan;
  }
  return 0;
}

}  // namespace

UINT SendInput(UINT cInputs, LPINPUT pInputs, int cbSize) {
  if (auto code = sim::Injected("SendInput", cInputs)) {
    SetLastError(*code);
    return 0;
  }
  if (cbSize != static_cast<int>(sizeof(INPUT)) || (cInputs > 0 && pInputs == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (UINT i = 0; i < cInputs; ++i) {
    if (pInputs[i].type > INPUT_HARDWARE) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  UINT limit = cInputs;
  std::optional<DWORD> error;
  {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls;
    if (s.shortInsert) {
      if (s.shortInsert->first < cInputs) {
        limit = s.shortInsert->first;
        error = s.shortInsert->second;
      }
      s.shortInsert.reset();
    }
    for (UINT i = 0; i < limit; ++i) s.journal.push_back({pInputs[i], s.calls});
  }
  for (UINT i = 0; i < limit; ++i) InjectRoad(pInputs[i]);
  if (error) SetLastError(*error);
  return limit;
}

void mouse_event(DWORD dwFlags, DWORD dx, DWORD dy, DWORD dwData, ULONG_PTR dwExtraInfo) {
  {
    POINT cursor{};
    GetCursorPos(&cursor);
    std::lock_guard<std::mutex> lock(S().mutex);
    S().mouseEvents.push_back({dwFlags, dx, dy, dwData, dwExtraInfo, cursor});
  }
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = static_cast<LONG>(dx);
  in.mi.dy = static_cast<LONG>(dy);
  in.mi.mouseData = dwData;
  in.mi.dwFlags = dwFlags;
  in.mi.dwExtraInfo = dwExtraInfo;
  InjectRoad(in);
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE, DWORD dwThreadId) {
  if (auto code = sim::Injected("SetWindowsHookExW", idHook)) {
    SetLastError(*code);
    return nullptr;
  }
  if (idHook != WH_KEYBOARD_LL && idHook != WH_MOUSE_LL) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!lpfn || dwThreadId != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  MSG m;  // the hook runs in the installing thread's queue
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  std::lock_guard<std::mutex> lock(S().mutex);
  LowLevelHook h{S().nextHook, idHook, lpfn, procimpl::CurrentTid()};
  S().nextHook += 4;
  S().hooks.push_back(h);
  return reinterpret_cast<HHOOK>(h.id);
}

HHOOK SetWindowsHookExA(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId) {
  return SetWindowsHookExW(idHook, lpfn, hmod, dwThreadId);
}

BOOL UnhookWindowsHookEx(HHOOK hhk) {
  if (auto code = sim::Injected("UnhookWindowsHookEx", hhk)) {
    SetLastError(*code);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  auto& hs = S().hooks;
  auto it = std::find_if(hs.begin(), hs.end(),
                         [&](const LowLevelHook& h) { return h.id == reinterpret_cast<std::uintptr_t>(hhk); });
  if (it == hs.end()) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  hs.erase(it);
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) { return 0; }

BOOL RegisterRawInputDevices(const RAWINPUTDEVICE* devices, UINT count, UINT cbSize) {
  if (auto code = sim::Injected("RegisterRawInputDevices", count)) {
    SetLastError(*code);
    return FALSE;
  }
  if (!devices || count == 0 || cbSize != sizeof(RAWINPUTDEVICE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (UINT i = 0; i < count; ++i) {
    const auto& d = devices[i];
    bool touchpad = d.usUsagePage == 0x0D && d.usUsage == 0x05;
    if ((d.usUsagePage != 0x01 || d.usUsage != 0x02) && !touchpad) {
      SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return FALSE;
    }
    if (d.dwFlags & RIDEV_REMOVE) {
      if (d.hwndTarget) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      continue;
    }
    if (!d.hwndTarget || !procimpl::win::IsLocalWindow(d.hwndTarget)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  for (UINT i = 0; i < count; ++i) {
    if (devices[i].usUsagePage == 0x0D)
      detail::hid::Register(devices[i].hwndTarget, devices[i].dwFlags);
    else if (devices[i].dwFlags & RIDEV_REMOVE)
      S().rawMouse.reset();
    else
      S().rawMouse = RawTarget{devices[i].hwndTarget, devices[i].dwFlags};
  }
  return TRUE;
}

UINT GetRawInputData(HRAWINPUT hRawInput, UINT uiCommand, LPVOID pData, UINT* pcbSize, UINT cbSizeHeader) {
  const UINT kFail = static_cast<UINT>(-1);
  if (auto code = sim::Injected("GetRawInputData", hRawInput)) {
    SetLastError(*code);
    return kFail;
  }
  if (!pcbSize || cbSizeHeader != sizeof(RAWINPUTHEADER) || (uiCommand != RID_INPUT && uiCommand != RID_HEADER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFail;
  }
  if (auto hid = detail::hid::RawData(hRawInput, uiCommand, pData, pcbSize)) return *hid;
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().raw.find(reinterpret_cast<std::uintptr_t>(hRawInput));
  if (it == S().raw.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kFail;
  }
  UINT size = uiCommand == RID_HEADER ? sizeof(RAWINPUTHEADER) : sizeof(RAWINPUT);
  if (!pData) {
    *pcbSize = size;
    return 0;
  }
  if (*pcbSize < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return kFail;
  }
  std::memcpy(pData, &it->second, size);
  if (S().misreport) {
    size = *S().misreport;
    S().misreport.reset();
  }
  return size;
}

SHORT GetAsyncKeyState(int vKey) {
  if (vKey < 0 || vKey > 255) return 0;
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().keysDown[vKey] ? static_cast<SHORT>(0x8000) : 0;
}

int ShowCursor(BOOL bShow) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().cursorCount += bShow ? 1 : -1;
  return S().cursorCount;
}

BOOL GetCursorInfo(CURSORINFO* pci) {
  if (!pci || pci->cbSize != sizeof(CURSORINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = sim::Injected("GetCursorInfo")) {
    SetLastError(*code);
    return FALSE;
  }
  bool showing;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    showing = S().cursorCount >= 0;
  }
  pci->flags = showing ? CURSOR_SHOWING : 0;
  pci->hCursor = showing ? reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(0x10003)) : nullptr;
  GetCursorPos(&pci->ptScreenPos);
  return TRUE;
}

HKL GetKeyboardLayout(DWORD) { return reinterpret_cast<HKL>(static_cast<std::uintptr_t>(0x04090409)); }

UINT MapVirtualKeyExA(UINT uCode, UINT uMapType, HKL) {
  switch (uMapType) {
    case MAPVK_VK_TO_VSC:
      return VkToScan(uCode) & 0xFF;
    case MAPVK_VK_TO_VSC_EX:
      return VkToScan(uCode);
    case MAPVK_VSC_TO_VK:
    case MAPVK_VSC_TO_VK_EX: {
      UINT scan = uCode;
      if (uMapType == MAPVK_VSC_TO_VK) scan &= 0xFF;  // the plain form knows no prefixes
      for (const auto& k : kUs)
        if (k.scan == scan) return uMapType == MAPVK_VSC_TO_VK_EX ? k.vkEx : k.vk;
      return 0;
    }
    default:
      return 0;
  }
}

HDESK OpenInputDesktop(DWORD, BOOL, DWORD) {
  if (auto code = sim::Injected("OpenInputDesktop")) {
    SetLastError(*code);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  if (S().secureDesktop) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto h = S().nextDesktop;
  S().nextDesktop += 4;
  S().desktops[h] = true;
  return reinterpret_cast<HDESK>(h);
}

BOOL CloseDesktop(HDESK hDesktop) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (S().desktops.erase(reinterpret_cast<std::uintptr_t>(hDesktop)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace detail::input {

std::vector<sim::input::MouseEvent> MouseEvents() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().mouseEvents;
}

std::vector<sim::input::Injected> Journal() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().journal;
}

std::vector<sim::input::Delivered> Delivered() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().delivered;
}

std::size_t Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

void Clear() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().journal.clear();
  S().mouseEvents.clear();
  S().delivered.clear();
  S().calls = 0;
  S().shortInsert.reset();
  S().misreport.reset();
}

void SetShortInsert(UINT inserted, DWORD error) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().shortInsert = std::make_pair(inserted, error);
}

bool UserKey(DWORD vk, DWORD scan, bool down, bool extended) { return KeyRoad(vk, scan, down, extended, false, 0); }

void UserMouse(const RAWMOUSE& raw) {
  static const HANDLE kMouseDevice = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x10045));
  MouseRoad(raw, kMouseDevice, false, raw.ulExtraInformation);
}

void SetHookTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().hookTimeout = timeout;
}

std::size_t HookCount(int idHook) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<std::size_t>(
      std::count_if(S().hooks.begin(), S().hooks.end(), [&](const LowLevelHook& h) { return h.type == idHook; }));
}

std::optional<HWND> RawInputTarget() {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!S().rawMouse) return std::nullopt;
  return S().rawMouse->hwnd;
}

void MisreportNextRawInput(UINT bytes) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().misreport = bytes;
}

void SwitchDesktop(bool secure) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().secureDesktop = secure;
  }
  detail::winevent::Raise(EVENT_SYSTEM_DESKTOPSWITCH, nullptr, OBJID_WINDOW, CHILDID_SELF, 0);
}

bool SecureDesktop() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().secureDesktop;
}

void SetKeyDown(DWORD vk, bool down) {
  if (vk > 255) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  S().keysDown[vk] = down;
}

std::vector<DWORD> KeysDown() {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::vector<DWORD> out;
  for (DWORD vk = 0; vk < 256; ++vk)
    if (S().keysDown[vk]) out.push_back(vk);
  return out;
}

int CursorCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().cursorCount;
}

void SetCursorCount(int count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().cursorCount = count;
}

std::size_t OpenDesktops() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().desktops.size();
}

}  // namespace detail::input
}  // namespace w32
