// Power-setting notifications to a window. As on Windows, a registration is answered with the
// setting's current value (after a delay the control side can set); later changes follow.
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

}  // namespace w32
