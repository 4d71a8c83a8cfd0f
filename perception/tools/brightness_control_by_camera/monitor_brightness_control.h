// The laptop monitor's brightness through WMI, asked of one PowerShell child kept for the
// object's whole life and driven line by line over its standard input and output.
#pragma once

#include <memory>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "utils/process_utils/process_wrapper.h"

namespace Ombrivance::Utils {

class MonitorBrightnessControl {
 public:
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
  std::unique_ptr<ProcessWrapper> process_;
};

}  // namespace Ombrivance::Utils
