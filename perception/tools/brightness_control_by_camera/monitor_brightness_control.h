// The laptop monitor's brightness through WMI, asked of one PowerShell child kept for the
// object's whole life and driven line by line over its standard input and output.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "utils/process_utils/process_wrapper.h"

namespace Ombrivance::Utils {

// The brightness in one answer line, read as a decimal int the way the C++ runtime's stoi reads it
// (leading white space, an optional sign, the digits up to the first other character). No digits
// log "Invalid argument: {}", a value outside int "Out of range: {}"; both give no value.
std::optional<int> ParseBrightnessAnswer(const std::string& answer);

class MonitorBrightnessControl {
 public:
  // How long one answer of the child is waited for.
  static constexpr std::chrono::seconds kAnswerTimeout{5};

  MonitorBrightnessControl() = default;
  ~MonitorBrightnessControl();
  MonitorBrightnessControl(const MonitorBrightnessControl&) = delete;
  MonitorBrightnessControl& operator=(const MonitorBrightnessControl&) = delete;

  // The node is not read.
  bool Initialize(const YAML::Node& config);
  bool Start();
  // The child keeps running until destruction.
  bool Stop() { return true; }

  std::optional<int> GetBrightness();
  bool SetBrightness(unsigned level);

 private:
  // The answer line to `command`; a child that does not answer in time is replaced, so its late
  // line cannot answer the next command.
  std::string Ask(const std::string& command);

  std::unique_ptr<ProcessWrapper> process_;
};

}  // namespace Ombrivance::Utils
