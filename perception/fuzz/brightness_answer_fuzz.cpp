// Feeds arbitrary child lines to the brightness answer parser: every line ends in a value or in
// no value with one error line, never in an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "logger/logger.h"
#include "tools/brightness_control_by_camera/monitor_brightness_control.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Ombrivance::Logger::GetInstance().SetLevel(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto value = Ombrivance::Utils::ParseBrightnessAnswer(line);
  // A value is exactly what strtoll reads from the same text.
  if (value) {
    const long long expected = std::strtoll(line.c_str(), nullptr, 10);
    if (line.find('\0') == std::string::npos && expected != *value) std::abort();
  }
  return 0;
}
