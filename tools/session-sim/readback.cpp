#include "readback.h"

#include <algorithm>

#include <fmt/format.h>

#include "w32/ctl/display.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/display.h"
#include "w32/strings.h"
#include "w32/window.h"

namespace sessionsim {

namespace {

constexpr char kGraphics[] = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\";

std::string Rect(const w32::RECT& r) { return fmt::format("({}, {}, {}, {})", r.left, r.top, r.right, r.bottom); }

bool VirtualMonitorOnDesktop() {
  for (w32::DWORD i = 0;; ++i) {
    w32::DISPLAY_DEVICEA dev{};
    dev.cb = sizeof dev;
    if (!w32::EnumDisplayDevicesA(nullptr, i, &dev, 0)) return false;
    if (std::string(dev.DeviceString) == "Virelith Virtual Display" &&
        (dev.StateFlags & w32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
      return true;
  }
}

}  // namespace

void ReadBack(Checks& checks, const Machine& m, int run, w32::ctl::DriverHostProcess& host) {
  (void)host;
  const std::string tag = fmt::format("run {} read-back: ", run);
  const std::u16string data = DataFolder();

  // The user's windows are where they were before the session.
  for (std::size_t i = 0; i < m.notepad.size(); ++i) {
    const auto& w = m.notepad[i];
    w32::WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    const bool got = w32::GetWindowPlacement(w.hwnd, &wp);
    checks.Equal(tag + fmt::format("notepad window {} normal position", i + 1), got ? Rect(wp.rcNormalPosition) : "-",
                 Rect(w.rect));
    if (run == 1)
      checks.Equal(tag + fmt::format("notepad window {} show state", i + 1), got ? wp.showCmd : 0u, w.showCmd);
    else
      checks.Expect(tag + fmt::format("notepad window {} minimized", i + 1), w32::IsIconic(w.hwnd) != 0);
  }
  checks.Expect(tag + "\"PreVirlithLayout.json\" is gone", !FileExists(data + u"\\PreVirlithLayout.json"));

  // Brightness.
  if (auto level = PanelBrightness(m))
    checks.Equal(tag + "panel brightness", *level, kUserBrightness);
  else
    checks.Expect(tag + "panel brightness", false, "unreadable");
  checks.Expect(tag + "\"ScreenBrightnessState.json\" is gone", !FileExists(data + u"\\ScreenBrightnessState.json"));

  // The window-restore setting.
  checks.Equal(tag + "RestorePreviousStateRecalcBehavior",
               UserString(u"Control Panel\\Desktop", u"RestorePreviousStateRecalcBehavior").value_or("(none)"),
               std::string("0"));
  checks.Expect(tag + "\"restoreWindowsSettingState.json\" is gone",
                !FileExists(data + u"\\restoreWindowsSettingState.json"));

  // Touchpad gestures.
  for (const auto& g : kUserGestures) {
    const auto v = w32::ctl::TouchpadSettings::value(g.id);
    checks.Equal(tag + g.id, v && v->is_string() ? v->get<std::string>() : std::string("(none)"),
                 std::string(g.value));
  }
  checks.Expect(tag + "\"touchpadGestureSettings.json\" is gone",
                !FileExists(data + u"\\touchpadGestureSettings.json"));

  // Cursor size.
  checks.Equal(tag + "CursorBaseSize", UserDword(u"Control Panel\\Cursors", u"CursorBaseSize").value_or(0),
               kUserCursorSize);
  checks.Expect(tag + "no CursorBaseSizeBackup",
                !UserDword(u"Control Panel\\Cursors", u"CursorBaseSizeBackup").has_value());

  // Displays: the virtual monitor is gone, and so are its display-configuration keys.
  checks.Expect(tag + "the virtual monitor left the desktop", !VirtualMonitorOnDesktop());
  for (const char* set : {"Configuration", "Connectivity"}) {
    const auto keys = HklmSubkeys(std::string(kGraphics) + set);
    const bool virtualGone =
        std::none_of(keys.begin(), keys.end(), [](const std::string& k) { return k.find("LNX00000") != std::string::npos; });
    checks.Expect(tag + fmt::format("no \"LNX00000\" key under {}", set), virtualGone);
  }
}

}  // namespace sessionsim
