// What the still-card tests share: a machine with a built-in panel, the program started as the
// perception library starts it, its output lines and the library's own log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include "logger/logger.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "utils/process_utils/process_wrapper.h"
#include "w32/ctl/display.h"

namespace stillcard_test {

namespace fs = std::filesystem;
using Ombrivance::Utils::ProcessWrapper;

inline std::string WindowsPath(const fs::path& native) {
  std::string s = "Z:" + native.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The child's standard output, line by line.
class Lines {
 public:
  void Add(const std::string& l) {
    std::lock_guard lk(m_);
    lines_.push_back(l);
    cv_.notify_all();
  }
  std::vector<std::string> Get() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  bool Has(const std::string& l) const {
    for (const auto& x : Get())
      if (x == l) return true;
    return false;
  }
  // Real-time guard: the child is another process.
  bool WaitFor(const std::string& l, std::chrono::seconds guard = std::chrono::seconds(20)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, guard, [&] {
      for (const auto& x : lines_)
        if (x == l) return true;
      return false;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The perception logger's records in this process, "[level] message".
class LibraryLog {
 public:
  LibraryLog()
      : capture_(std::shared_ptr<spdlog::logger>(&Ombrivance::Logger::GetInstance().Raw(), [](spdlog::logger*) {}),
                 "[%l] %v") {}
  bool Has(const std::string& s) const { return capture_.containsSubstring(s); }

 private:
  testsupport::LogCapture capture_;
};

class StillCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("still_card_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The built-in panel, not primary: an external monitor sits at 0, 0 and the panel right of it.
  static w32::RECT SeedPanelBesideExternal(int width = 1366, int height = 768, int scale = 150) {
    namespace cd = w32::ctl::display;
    cd::SeedExternalMonitor();
    cd::MonitorSpec m;
    m.adapter = cd::kGpuLuid;
    m.targetId = 0x1100;
    m.edid = cd::MakeEdid("BOE0A1C", "NE140WUM-N6G", 30, 19);
    m.tech = w32::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL;
    m.modes = {{static_cast<w32::UINT32>(width), static_cast<w32::UINT32>(height), 60}};
    m.active = true;
    m.position = w32::POINT{2560, 0};
    m.dpiRecommendedPercent = scale;
    cd::AddMonitor(m);
    return w32::RECT{2560, 0, 2560 + width, height};
  }

  // A picture whose left half is red and right half blue, with a green bottom row; its Windows
  // path, as the system hands paths to still-card.
  std::string WriteImage(const std::string& name, int width = 683, int height = 384) {
    cv::Mat img(height, width, CV_8UC3, cv::Scalar(0, 0, 255));
    img(cv::Rect(width / 2, 0, width - width / 2, height)).setTo(cv::Scalar(255, 0, 0));
    img.row(height - 1).setTo(cv::Scalar(0, 255, 0));
    fs::path p = dir_ / name;
    cv::imwrite(p.string(), img);
    return WindowsPath(p);
  }

  // still-card as the screen tracker starts it.
  ProcessWrapper::Config Child(const std::vector<std::string>& args, Lines* lines) {
    ProcessWrapper::Config c;
    c.exe = WindowsPath(STILL_CARD_EXE);
    c.args = args;
    c.on_output = [lines](const std::string& l) { lines->Add(l); };
    return c;
  }

  testsupport::ScopedSimRoot root_;
  fs::path dir_;
  LibraryLog log_;
};

}  // namespace stillcard_test
