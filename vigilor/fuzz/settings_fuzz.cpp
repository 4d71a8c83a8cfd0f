// Any text as the client's settings file: the reader never crashes, answers a boolean and logs
// nothing but its parse-error line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "launch.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testsupport::ScopedSimRoot root;
  static const std::filesystem::path path = [] {
    auto p = w32::NativePath(std::string(vigilor::kSettingsPath));
    std::filesystem::create_directories(p.parent_path());
    spdlog::default_logger()->set_level(spdlog::level::debug);
    return p;
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  testsupport::LogCapture logs;
  const bool value = vigilor::ReadSettingsKey("minimizedWindowsOnQuit");
  for (const auto& line : logs.lines())
    if (line.rfind("[] [warning] ReadSettingsKey parse error: ", 0) != 0 ||
        line.find(", defaulting minimizedWindowsOnQuit to true") == std::string::npos)
      std::abort();
  if (!value && !logs.lines().empty()) std::abort();
  return 0;
}
