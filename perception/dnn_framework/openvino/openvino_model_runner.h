// Runs one OpenVINO model (".xml" and ".bin", plain or encrypted) on the NPU, GPU or CPU.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dnn_framework/dnn_runner_interface.h"
#include "w32/openvino.h"

namespace Ombrivance::Dnn {

class OpenVinoModelRunner : public IDnnRunnerInterface {
 public:
  enum class Device : std::int32_t { CPU = 0, GPU = 1, NPU = 2 };

  struct Config {
    std::string model_path;
    std::string weights_path;
    Device device = Device::CPU;
    Device fallback_device = Device::GPU;
    bool is_encrypted = false;
  };

  ~OpenVinoModelRunner() override;
  bool Initialize(const YAML::Node& config) override;
  std::vector<float> Infer(const std::vector<float>& input) override;

  std::vector<std::size_t> GetInputShape(std::size_t index) const;
  std::vector<std::size_t> GetOutputShape(std::size_t index) const;
  std::span<float> GetInputBuffer();
  std::span<float> GetOutputBuffer();
  void RunInference();

 private:
  std::shared_ptr<w32::ov::Core> core_;
  w32::ov::CompiledModel compiled_model_;
  w32::ov::InferRequest infer_request_;
};

const char* DeviceText(OpenVinoModelRunner::Device device);

}  // namespace Ombrivance::Dnn

namespace YAML {
template <>
struct convert<Ombrivance::Dnn::OpenVinoModelRunner::Device> {
  static bool decode(const Node& node, Ombrivance::Dnn::OpenVinoModelRunner::Device& out);
};
template <>
struct convert<Ombrivance::Dnn::OpenVinoModelRunner::Config> {
  static bool decode(const Node& node, Ombrivance::Dnn::OpenVinoModelRunner::Config& out);
};
}  // namespace YAML
