// The machine of a host program that loads the built plug-in at run time (plugin-host, which links
// nothing of ours): a fresh sim root with the laptop's display, the virtual display driver's host,
// a program of the user's with a painted window (w32painter), and frames presented on the virtual
// monitor whenever it is up. The host runs as a child process on that root (it inherits it through
// the environment) and says what it saw in "host: ..." lines on its standard error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "testsupport/client_child.h"
#include "testsupport/driver_host_process.h"
#include "testsupport/painter_process.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/display.h"

namespace hostdesk {

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Children per row: 2, 1 under a sanitizer; PF_HOST_ROUNDS changes them.
inline int Rounds() { return std::max(EnvInt("PF_HOST_ROUNDS", kSanitized ? 1 : 2), 1); }

// What the driver host presents on the virtual monitor (B, G, R, A), as the host reports it.
inline constexpr std::uint8_t kFill[4] = {10, 20, 30, 255};
inline constexpr const char* kFillSeen = "first pixel 10,20,30,255";

// The virtual monitor's mode while it is on the desktop; false otherwise.
inline bool VirtualMonitorSize(unsigned& width, unsigned& height) {
  for (w32::DWORD i = 0;; ++i) {
    w32::DISPLAY_DEVICEA dev{};
    dev.cb = sizeof dev;
    if (!w32::EnumDisplayDevicesA(nullptr, i, &dev, 0)) return false;
    if (std::strncmp(dev.DeviceString, "Virelith Virtual Display", sizeof dev.DeviceString) != 0 ||
        !(dev.StateFlags & w32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
      continue;
    w32::DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    if (!w32::EnumDisplaySettingsA(dev.DeviceName, w32::ENUM_CURRENT_SETTINGS, &mode)) return false;
    width = mode.dmPelsWidth;
    height = mode.dmPelsHeight;
    return width > 0 && height > 0;
  }
}

class Desk {
 public:
  Desk() = default;
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  ~Desk() {
    presenting_ = false;
    if (presenter_.joinable()) presenter_.join();
    painter_.reset();
    if (driver_ && driver_->running()) driver_->Stop();
  }

  // The displays, the driver host, the painter's window, and the presenter.
  bool Open() {
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    driver_ = std::make_unique<testsupport::DriverHostProcess>(VDD_HOST_PATH, VDD_DRIVER_PATH);
    if (!driver_->Start()) return false;
    painter_ = std::make_unique<testsupport::PainterProcess>(400, 300);
    presenting_ = true;
    presenter_ = std::thread([this] { Present(); });
    return true;
  }

  // plugin-host with `args` (the plug-in's path first), its standard error kept; killed after
  // `guardSeconds`.
  testsupport::ClientRun Host(const std::vector<std::string>& args, int guardSeconds = 60) {
    std::vector<std::string> all{PLUGIN_HOST_PATH, "--paneforge", PF_PLUGIN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunProgram(std::move(all), guardSeconds);
  }

  // The engine's log of the last load (rur.log under the root); empty when there is none.
  std::string Log() const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "rur.log") continue;
      std::ifstream in(it->path());
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return {};
  }

 private:
  // Whenever the virtual monitor has a swap chain, a frame of the fill, one at a time.
  void Present() {
    while (presenting_) {
      unsigned width = 0, height = 0;
      if (VirtualMonitorSize(width, height)) {
        const auto before = driver_->Command({{"cmd", "waitFinished"}, {"connector", 0}, {"count", 0}, {"guardMs", 0}});
        const std::uint64_t finished = before.value("finished", std::uint64_t{0});
        const nlohmann::json fill = {kFill[0], kFill[1], kFill[2], kFill[3]};
        const auto shown = driver_->Command(
            {{"cmd", "present"}, {"connector", 0}, {"width", width}, {"height", height}, {"fill", fill}});
        if (shown.value("ok", false))
          driver_->Command({{"cmd", "waitFinished"}, {"connector", 0}, {"count", finished + 1}, {"guardMs", 1000}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  testsupport::ScopedSimRoot root_;
  std::unique_ptr<testsupport::DriverHostProcess> driver_;
  std::unique_ptr<testsupport::PainterProcess> painter_;
  std::atomic<bool> presenting_{false};
  std::thread presenter_;
};

// Whether `text` holds every mark; the missing ones are reported as one failure.
inline bool HasMarks(const std::string& text, const std::vector<std::string>& marks, const std::string& row) {
  std::string missing;
  for (const auto& mark : marks)
    if (text.find(mark) == std::string::npos) missing += "\n  \"" + mark + "\"";
  EXPECT_TRUE(missing.empty()) << row << ": the host did not say" << missing << "\n" << testsupport::Findings(text);
  return missing.empty();
}

// The engine log's error lines, for a row that failed.
inline std::string ErrorLines(const std::string& log) {
  std::string out;
  std::size_t at = 0;
  for (int n = 0; n < 30 && at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.find("[error]") != std::string::npos) {
      out += line + "\n";
      ++n;
    }
    at = end + 1;
  }
  return out.empty() ? "(no error in the engine's log)\n" : out;
}

// The row's figure: "<row>: <clean>/<rounds> clean, longest exit <s> s".
inline void PrintFigure(const std::string& row, int clean, int rounds, double longest) {
  std::printf("%s: %d/%d clean, longest exit %.3f s\n", row.c_str(), clean, rounds, longest);
  std::fflush(stdout);
}

}  // namespace hostdesk
