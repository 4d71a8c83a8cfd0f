#include "readback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fmt/format.h>

#include "pattern.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window_content.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/display.h"
#include "w32/strings.h"
#include "w32/window.h"

namespace sessionsim {

namespace fs = std::filesystem;

namespace {

std::string ReadNative(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
               UserDword(u"Control Panel\\Desktop", u"RestorePreviousStateRecalcBehavior").value_or(99), 0u);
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
  // The watchdog deletes them once the tool has ended.
  for (const char* set : {"Configuration", "Connectivity"}) {
    const auto virtualGone = [&] {
      const auto keys = HklmSubkeys(std::string(kGraphics) + set);
      return std::none_of(keys.begin(), keys.end(),
                          [](const std::string& k) { return k.find("LNX00000") != std::string::npos; });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!virtualGone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    checks.Expect(tag + fmt::format("no \"LNX00000\" key under {}", set), virtualGone());
  }
}

void CheckRun(Checks& checks, int run, w32::DWORD client, w32::DWORD tool, const std::string& vigilorLog,
              const std::string& toolLog) {
  const std::string tag = fmt::format("run {}: ", run);
  const fs::path folder = w32::sim::Root() / "client-sim";
  nlohmann::json report;
  try {
    std::ifstream in(folder / fmt::format("{}.json", client));
    report = nlohmann::json::parse(in);
  } catch (const std::exception&) {
    checks.Expect(tag + "the client's report", false, "unreadable");
    return;
  }
  // Start-up: the progress codes end with 8 after 4 and 6.
  const auto codes = report.value("codes", std::vector<int>{});
  const auto at = [&](int code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
  checks.Expect(tag + "progress codes end with 8 after 4 and 6",
                !codes.empty() && codes.back() == 8 && at(4) < at(8) && at(6) < at(8), fmt::format("{}", codes));
  // Windows: the scenario's and the user's windows, and the desktops, reached the client.
  int windows = 0, desktops = 0, notepad = 0;
  for (const auto& l : report.value("listed", nlohmann::json::array())) {
    const bool desktop = l.value("what", "") == "desktop";
    (desktop ? desktops : windows) += 1;
    if (l.value("className", "") == "Notepad") ++notepad;
  }
  checks.Expect(tag + "the window list reached the client", report.value("initEnumerationDone", false) && windows > 0 &&
                                                                  desktops > 0,
                fmt::format("{} windows, {} desktops", windows, desktops));
  checks.Equal(tag + "the user's notepad.exe windows listed", notepad, 2);
  // The sensor frame: a resting headset in the client's frame, stamped with the last IMU frame.
  const auto& hp = report["headpose"];
  const auto pose = hp.value("pose", std::vector<float>(7, 0.0f));
  const bool resting = hp.value("result", 1) == 0 && pose.size() == 7 && pose[0] == 0 && pose[1] == 0 &&
                       pose[2] == 0 && std::abs(pose[3] + 0.7071068f) < 1e-5f && std::abs(pose[4]) < 1e-5f &&
                       std::abs(pose[5]) < 1e-5f && std::abs(pose[6] - 0.7071068f) < 1e-5f;
  checks.Expect(tag + "get_headpose gives the resting pose", resting, hp.dump());
  checks.Equal(tag + "get_headpose time stamp", hp.value("timestamp", std::int64_t{0}),
               std::int64_t{1'000'000} + std::int64_t{5'000'000} * (kReplayedImuRows - 1));
  checks.Equal(tag + "IMU frames replayed", report.value("replayed", 0), kReplayedImuRows);
  // The recording holds the replayed rows, row for row.
  const std::string replayed = ReadNative(folder / "replay" / "IMU.csv");
  const std::string recorded =
      ReadFileText(DataFolder() + u"\\recording\\" + w32::sim::Widen(std::to_string(client)) + u"\\IMU.csv");
  const auto body = [](const std::string& t) { return t.substr(std::min(t.size(), t.find("\r\n") + 2)); };
  // A killed client takes the rows its CSV writer had not flushed yet with it.
  if (run == 1)
    checks.Expect(tag + "the recording's IMU.csv holds the replayed rows",
                  !recorded.empty() && body(recorded) == body(replayed), fmt::format("{} bytes recorded", recorded.size()));
  // The virtual monitor's texture holds the launcher's pattern.
  const std::string png = report.value("pngFolder", "") + "/virtual-monitor.png";
  const cv::Mat image = cv::imread(png, cv::IMREAD_UNCHANGED);
  bool same = !image.empty() && image.cols == 2880 && image.rows == 1800 && image.channels() == 4;
  std::string detail = fmt::format("{} {}x{}x{}", png, image.cols, image.rows, image.channels());
  if (same) {
    const auto want = PatternPixels(2880, 1800);
    for (int y = 0; same && y < image.rows; y += 7)
      for (int x = 0; same && x < image.cols; x += 5) {
        const auto* got = image.ptr<std::uint8_t>(y) + x * 4;  // OpenCV reads B, G, R, A
        const auto* px = &want[(static_cast<std::size_t>(y) * 2880 + x) * 4];
        same = std::equal(got, got + 4, px);
        if (!same)
          detail = fmt::format("at ({}, {}) got {} {} {} {}, expected {} {} {} {}", x, y, got[0], got[1], got[2], got[3],
                               px[0], px[1], px[2], px[3]);
      }
  }
  checks.Expect(tag + "the virtual monitor's texture holds the launcher's pattern", same, detail);

  // The session's end as the watchdog and the tool logged it.
  if (run == 1) {
    checks.Expect(tag + "the watchdog saw the staged close",
                  vigilorLog.find("Staged shutdown completed (lastStage=QUITTING, vdDone=true, minimizeAll=false)") !=
                      std::string::npos);
    checks.Expect(tag + "the tool skips the displays on a clean close",
                  toolLog.find("Skipping FinalizeDisplays on clean close (PFFinalize already handled VD teardown)") !=
                      std::string::npos);
  } else {
    checks.Expect(tag + "the watchdog saw an unclean exit",
                  vigilorLog.find(fmt::format("Running cleanup for unclean exit (PID {})", client)) != std::string::npos);
  }
  checks.Expect(tag + "the tool ended the desktop app after its grace period",
                toolLog.find("Grace period ended, proceeding with termination") != std::string::npos);
  checks.Expect(tag + "the watchdog's log shows no refused command", vigilorLog.find("refused") == std::string::npos &&
                                                                        vigilorLog.find("Refused") == std::string::npos);
  (void)tool;
}

void CheckUserWindowsCaptured(Checks& checks, const Machine& m, int run, w32::DWORD client) {
  const std::string tag = fmt::format("run {}: ", run);
  nlohmann::json index;
  std::string folder;
  try {
    std::ifstream report(w32::sim::Root() / "client-sim" / fmt::format("{}.json", client));
    folder = nlohmann::json::parse(report).value("pngFolder", "");
    std::ifstream in(fs::path(folder) / "index.json");
    index = nlohmann::json::parse(in);
  } catch (const std::exception&) {
    checks.Expect(tag + "the client's index.json", false, "unreadable");
    return;
  }
  for (const auto& w : m.notepad) {
    const std::string what = tag + fmt::format("\"{}\" captured as the editor painted it", w.title);
    std::string file;
    for (const auto& e : index.value("windows", nlohmann::json::array()))
      if (e.value("title", "") == w.title) file = e.value("file", "");
    if (file.empty()) {
      checks.Expect(what, false, "no PNG file in index.json");
      continue;
    }
    const int width = w.rect.right - w.rect.left, height = w.rect.bottom - w.rect.top;
    const cv::Mat image = cv::imread((fs::path(folder) / file).string(), cv::IMREAD_UNCHANGED);
    bool same = !image.empty() && image.cols == width && image.rows == height && image.channels() == 4;
    std::string detail = fmt::format("{} {}x{}x{}", file, image.cols, image.rows, image.channels());
    for (int y = 0; same && y < height; ++y) {
      const auto* got = image.ptr<std::uint8_t>(y);  // OpenCV reads B, G, R, A
      const auto* want = &w.content[static_cast<std::size_t>(y) * width * 4];
      for (int x = 0; same && x < width; ++x)
        if (!std::equal(got + x * 4, got + x * 4 + 4, want + x * 4)) {
          same = false;
          detail = fmt::format("{} at ({}, {}) got {} {} {} {}, expected {} {} {} {}", file, x, y, got[x * 4],
                               got[x * 4 + 1], got[x * 4 + 2], got[x * 4 + 3], want[x * 4], want[x * 4 + 1],
                               want[x * 4 + 2], want[x * 4 + 3]);
        }
    }
    checks.Expect(what, same, detail);
  }
}

void CheckDesktopMirror(Checks& checks, const Machine& m, int run) {
  const std::string what = fmt::format("run {}: the desktop app's window shows the laptop panel", run);
  const w32::HWND app = w32::FindWindowW(u"Virelith.DesktopApp", nullptr);
  const w32::HMONITOR panel = w32::MonitorFromPoint(w32::POINT{0, 0}, w32::MONITOR_DEFAULTTOPRIMARY);
  w32::MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!app || !w32::GetMonitorInfoW(panel, &mi)) {
    checks.Expect(what, false, app ? "no panel" : "no desktop app window");
    return;
  }
  const w32::RECT mr = mi.rcMonitor;
  const int sw = mr.right - mr.left, sh = mr.bottom - mr.top;
  // One pixel of the mirror: where the panel shows a notepad window the app's own window does not
  // cover (else the wallpaper), taken the way the app's surface brush maps it (uniform, centred).
  std::string detail = "no mirrored frame";
  const bool ok = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto mirror = w32::ctl::WindowContent::get(app);
      const auto desk = w32::ctl::WindowContent::getMonitor(panel);
      w32::RECT ar{};
      w32::GetWindowRect(app, &ar);
      if (mirror && desk && mirror->width > 0 && mirror->height > 0) {
        const float scale = std::min(static_cast<float>(mirror->width) / sw, static_cast<float>(mirror->height) / sh);
        const float dw = sw * scale, dh = sh * scale;
        const float ox = (mirror->width - dw) / 2, oy = (mirror->height - dh) / 2;
        int best = -1, cx = 0, cy = 0, px = 0, py = 0;
        for (int y = static_cast<int>(oy) + 2; y < static_cast<int>(oy + dh) - 2; y += 9)
          for (int x = static_cast<int>(ox) + 2; x < static_cast<int>(ox + dw) - 2; x += 9) {
            const int sx = std::clamp(static_cast<int>((x - ox) * sw / dw), 0, sw - 1);
            const int sy = std::clamp(static_cast<int>((y - oy) * sh / dh), 0, sh - 1);
            const w32::POINT p{mr.left + sx, mr.top + sy};
            if (p.x >= ar.left && p.x < ar.right && p.y >= ar.top && p.y < ar.bottom) continue;
            // A notepad window first, else anything but the wallpaper (the taskbar), else the wallpaper.
            int rank = desk->at(sx, sy) != 0xFF0063B1u ? 1 : 0;
            for (const auto& n : m.notepad) {
              w32::RECT nr{};
              if (w32::GetWindowRect(n.hwnd, &nr) && p.x >= nr.left && p.x < nr.right && p.y >= nr.top &&
                  p.y < nr.bottom)
                rank = 2;
            }
            if (rank > best) {
              best = rank;
              cx = x, cy = y, px = sx, py = sy;
            }
          }
        if (best >= 0) {
          const std::uint32_t got = mirror->at(cx, cy), want = desk->at(px, py);
          detail = fmt::format("window pixel ({}, {}) = 0x{:08x}, panel pixel ({}, {}) = 0x{:08x}{}", cx, cy, got, px,
                               py, want, best == 2 ? " (a notepad window)" : best == 1 ? " (a window)" : " (the wallpaper)");
          if (got == want) return true;
        }
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }();
  checks.Expect(what, ok, detail);
}

void CheckDriverJournal(Checks& checks, int run, w32::DWORD client, w32::DWORD tool,
                        w32::ctl::DriverHostProcess& host) {
  const std::string tag = fmt::format("run {}: ", run);
  const nlohmann::json journal = host.Command({{"cmd", "journal"}});
  std::vector<std::string> enables, disables;
  for (const auto& l : journal.value("lines", nlohmann::json::array())) {
    const std::string line = l.get<std::string>();
    if (line.find("Request code=0x232000 pid=" + std::to_string(client) + " ") != std::string::npos)
      enables.push_back(line);
    const w32::DWORD from = run == 1 ? client : tool;
    if (line.find("Request code=0x232004 pid=" + std::to_string(from) + " in=0 ") != std::string::npos)
      disables.push_back(line);
  }
  checks.Equal(tag + "ENABLE_MONITOR requests from the client", enables.size(), std::size_t{1});
  if (enables.size() == 1) {
    const auto at = enables[0].find(" input=");
    const std::string hex = at == std::string::npos ? std::string() : enables[0].substr(at + 7);
    std::vector<std::uint8_t> in;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      in.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto u32 = [&](std::size_t o) {
      std::uint32_t v = 0;
      if (o + 4 <= in.size()) std::memcpy(&v, &in[o], 4);
      return v;
    };
    const bool zeros = in.size() == 204 && std::all_of(in.begin() + 24, in.end(), [](std::uint8_t b) { return b == 0; });
    checks.Expect(tag + "ENABLE_MONITOR carries one 2880 x 1800 target at 72 Hz and 180 zero bytes",
                  in.size() == 204 && u32(0) == 1 && u32(12) == 2880 && u32(16) == 1800 && u32(20) == 72 && zeros,
                  fmt::format("{} bytes, count {}, {}x{}@{}", in.size(), u32(0), u32(12), u32(16), u32(20)));
  }
  checks.Expect(tag + (run == 1 ? "DISABLE_MONITOR from the client" : "DISABLE_MONITOR from the cleanup tool"),
                !disables.empty());
}

}  // namespace sessionsim
