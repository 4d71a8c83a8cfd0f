#include "tools/brightness_control_by_camera/monitor_brightness_control.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

#include "logger/logger.h"

namespace Ombrivance::Utils {

namespace {
constexpr const char* kGetCommand = "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightness).CurrentBrightness";
constexpr const char* kSetCommand =
    "(Get-WmiObject -Namespace root/wmi -Class WmiMonitorBrightnessMethods).WmiSetBrightness(1, ";
// The Windows runtime's texts for stoi's two failures.
constexpr const char* kInvalidStoi = "invalid stoi argument";
constexpr const char* kStoiRange = "stoi argument out of range";
}  // namespace

std::optional<int> ParseBrightnessAnswer(const std::string& answer) {
  std::size_t i = 0;
  while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i]))) ++i;
  bool negative = false;
  if (i < answer.size() && (answer[i] == '+' || answer[i] == '-')) negative = answer[i++] == '-';
  const std::size_t first = i;
  long long value = 0;
  bool overflow = false;
  for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i) {
    if (!overflow) {
      value = value * 10 + (answer[i] - '0');
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (i == first) {
    OMB_LOG_ERROR("Invalid argument: {}", kInvalidStoi);
    return std::nullopt;
  }
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) {
    OMB_LOG_ERROR("Out of range: {}", kStoiRange);
    return std::nullopt;
  }
  return static_cast<int>(value);
}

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

std::string MonitorBrightnessControl::Ask(const std::string& command) {
  if (!process_) return {};
  bool timed_out = false;
  std::optional<std::string> answer = process_->ProcessInputAndReadLineFor(command, kAnswerTimeout, &timed_out);
  if (timed_out) {
    OMB_LOG_WARN("No answer from PowerShell within {} s, restarting it", kAnswerTimeout.count());
    process_->Shutdown();
    process_->Start();
  }
  return answer.value_or(std::string());
}

std::optional<int> MonitorBrightnessControl::GetBrightness() { return ParseBrightnessAnswer(Ask(kGetCommand)); }

bool MonitorBrightnessControl::SetBrightness(unsigned level) {
  if (!process_) return false;
  const unsigned limited = std::min(level, 100u);
  return Ask(kSetCommand + std::to_string(limited) + "); echo done") == "done";
}

}  // namespace Ombrivance::Utils
