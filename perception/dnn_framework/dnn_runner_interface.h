// The one interface every model runner and YOLOv8 model implements.
#pragma once

#include <vector>

#include <yaml-cpp/yaml.h>

namespace Ombrivance::Dnn {

class IDnnRunnerInterface {
 public:
  virtual ~IDnnRunnerInterface() = default;
  virtual bool Initialize(const YAML::Node& config) = 0;
  virtual std::vector<float> Infer(const std::vector<float>& input) = 0;
};

}  // namespace Ombrivance::Dnn
