// Power-setting notifications to a window. As on Windows, a registration is answered with the
// setting's current value (after a delay the control side can set); later changes follow.
// Suspend/resume and session (lock/unlock) notifications reach the windows registered for them,
// as posted messages, when the control side delivers them.
#pragma once

#include <cstddef>

#include "w32/types.h"

namespace w32 {

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;

inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr WPARAM PBT_APMSUSPEND = 0x0004;
inline constexpr WPARAM PBT_APMRESUMECRITICAL = 0x0006;
inline constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr WPARAM PBT_APMRESUMESTANDBY = 0x0008;
inline constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;
inline constexpr WPARAM PBT_POWERSETTINGCHANGE = 0x8013;

inline constexpr GUID GUID_LIDSWITCH_STATE_CHANGE = GuidFromString("{BA3E0F4D-B817-4094-A2D1-D56379E6A0F3}");
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = GuidFromString("{6FE69556-704A-47A0-8F24-C28D936FDA47}");
inline constexpr GUID GUID_SESSION_DISPLAY_STATUS = GuidFromString("{2B84C20E-AD23-4DDF-93DB-05FFBD7EFCA5}");

struct POWERBROADCAST_SETTING {
  GUID PowerSetting;
  DWORD DataLength;
  UCHAR Data[1];
};
static_assert(sizeof(POWERBROADCAST_SETTING) == 24);
static_assert(offsetof(POWERBROADCAST_SETTING, Data) == 20);

// hRecipient is the window (HWND) with DEVICE_NOTIFY_WINDOW_HANDLE. NULL and the last error on failure.
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE hRecipient, const GUID* PowerSettingGuid, DWORD Flags);
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY Handle);

// WM_POWERBROADCAST with the PBT_APM* codes to the window (DEVICE_NOTIFY_WINDOW_HANDLE only).
HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE hRecipient, DWORD Flags);
BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY Handle);

inline constexpr UINT WM_TIMECHANGE = 0x001E;
inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr WPARAM WTS_SESSION_LOCK = 0x7;
inline constexpr WPARAM WTS_SESSION_UNLOCK = 0x8;
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
inline constexpr DWORD NOTIFY_FOR_ALL_SESSIONS = 1;

// WM_WTSSESSION_CHANGE (wParam the WTS_* code, lParam the session id) to the window.
// Injection name "WTSRegisterSessionNotification" (hwnd).
BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags);
BOOL WTSUnRegisterSessionNotification(HWND hWnd);

}  // namespace w32
