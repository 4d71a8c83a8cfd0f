// Runs one ONNX model (plain or encrypted) with ONNX Runtime, on DirectML or, when allowed, the CPU.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dnn_framework/dnn_runner_interface.h"
#include "w32/onnxruntime.h"

namespace Ombrivance::Dnn {

class OnnxModelRunner : public IDnnRunnerInterface {
 public:
  enum class ExecutionProvider : std::int32_t { CPU = 0, DirectML = 1, CUDA = 2 };

  struct Config {
    std::string model_path;
    ExecutionProvider execution_provider = ExecutionProvider::DirectML;
    ExecutionProvider fallback_provider = ExecutionProvider::CPU;
    bool is_encrypted = true;
  };

  OnnxModelRunner() = default;
  OnnxModelRunner(const OnnxModelRunner&) = delete;
  OnnxModelRunner& operator=(const OnnxModelRunner&) = delete;
  ~OnnxModelRunner() override;

  bool Initialize(const YAML::Node& config) override;
  std::vector<float> Infer(const std::vector<float>& input) override;

  void RunInference();
  std::span<float> GetInputBuffer() { return {input_buffer_.data(), input_buffer_.size()}; }
  std::span<float> GetOutputBuffer() { return {output_buffer_.data(), output_buffer_.size()}; }
  std::vector<std::int64_t> GetInputShape(std::size_t index) const;
  std::vector<std::int64_t> GetOutputShape(std::size_t index) const;
  bool OverrideInputShape(const std::vector<std::int64_t>& new_shape);

 private:
  using Ort = w32::ort::OrtApi;
  bool ChooseProvider(const Config& config);
  void ReleaseAll();

  w32::ort::OrtEnv* env_ = nullptr;
  w32::ort::OrtSession* session_ = nullptr;
  w32::ort::OrtSessionOptions* session_options_ = nullptr;
  w32::ort::OrtMemoryInfo* memory_info_ = nullptr;
  std::vector<float> input_buffer_;
  std::vector<float> output_buffer_;
  std::vector<char*> input_names_;
  std::vector<char*> output_names_;
  std::vector<std::vector<std::int64_t>> input_shapes_;
  std::vector<std::vector<std::int64_t>> output_shapes_;
};

const char* ProviderText(OnnxModelRunner::ExecutionProvider provider);

}  // namespace Ombrivance::Dnn

namespace YAML {
template <>
struct convert<Ombrivance::Dnn::OnnxModelRunner::ExecutionProvider> {
  static bool decode(const Node& node, Ombrivance::Dnn::OnnxModelRunner::ExecutionProvider& out);
};
template <>
struct convert<Ombrivance::Dnn::OnnxModelRunner::Config> {
  static bool decode(const Node& node, Ombrivance::Dnn::OnnxModelRunner::Config& out);
};
}  // namespace YAML
