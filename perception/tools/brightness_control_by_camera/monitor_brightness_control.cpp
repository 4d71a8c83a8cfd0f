#include "tools/brightness_control_by_camera/monitor_brightness_control.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "logger/logger.h"

namespace Ombrivance::Utils {

namespace {
constexpr const char* kGetCommand = "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightness).CurrentBrightness";
constexpr const char* kSetCommand =
    "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightnessMethods).WmiSetBrightness(1, ";
}  // namespace

MonitorBrightnessControl::~MonitorBrightnessControl() {
  if (process_) {
    process_->Shutdown();
    process_.reset();
  }
}

bool MonitorBrightnessControl::Initialize(const YAML::Node&) {
  process_ = std::make_unique<ProcessWrapper>();
  ProcessWrapper::Config config;
  config.exe = "C:/Windows/System32/WindowsPowerShell/v1.0/powershell";
  // "-" makes PowerShell read its commands from standard input.
  config.args = {"-NoProfile", "-NoExit", "-Command", "-"};
  return process_->Initialize(config);
}

bool MonitorBrightnessControl::Start() { return process_ && process_->Start(); }

std::optional<int> MonitorBrightnessControl::GetBrightness() {
  const std::string answer = process_ ? process_->ProcessInputAndReadLine(kGetCommand) : std::string();
  try {
    return std::stoi(answer);
  } catch (const std::invalid_argument& e) {
    OMB_LOG_ERROR("Invalid argument: {}", e.what());
  } catch (const std::out_of_range& e) {
    OMB_LOG_ERROR("Out of range: {}", e.what());
  }
  return std::nullopt;
}

bool MonitorBrightnessControl::SetBrightness(unsigned level) {
  if (!process_) return false;
  const unsigned limited = std::min(level, 100u);
  const std::string answer =
      process_->ProcessInputAndReadLine(kSetCommand + std::to_string(limited) + "); echo done");
  return answer == "done";
}

}  // namespace Ombrivance::Utils
