#include "dnn_framework/openvino/openvino_model_runner.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "dnn_framework/openvino/utils/utils.h"
#include "logger/logger.h"
#include "utils/crypto/crypto_utils.h"
#include "utils/openvino/model_decryption/model_decryption.h"
#include "utils/yaml/yaml_utils.h"

namespace ov = w32::ov;

namespace Ombrivance::Dnn {

const char* DeviceText(OpenVinoModelRunner::Device device) {
  switch (device) {
    case OpenVinoModelRunner::Device::CPU: return "CPU";
    case OpenVinoModelRunner::Device::GPU: return "GPU";
    case OpenVinoModelRunner::Device::NPU: return "NPU";
  }
  return "CPU";
}

OpenVinoModelRunner::~OpenVinoModelRunner() {
  infer_request_ = {};
  compiled_model_ = {};
  core_.reset();
}

bool OpenVinoModelRunner::Initialize(const YAML::Node& node) {
  const ov::Version& version = ov::get_openvino_version();
  OMB_LOG_INFO("{}: {}", version.description, version.buildNumber);
  if (!node.IsDefined()) throw YAML::InvalidNode("");
  const Config config = node.as<Config>();
  std::string device = DeviceText(config.device);
  OMB_LOG_INFO("Selected device: {}", device);
  if (config.device == Device::NPU && !CheckOpenVINONPU()) {
    device = DeviceText(config.fallback_device);
    OMB_LOG_INFO("No NPU available, Using {} as fallback device", device);
  }
  const ov::AnyMap properties{{"PERFORMANCE_HINT", "LATENCY"}};
  core_ = std::make_shared<ov::Core>("");
  try {
    if (config.is_encrypted) {
      OMB_LOG_INFO("Using encrypted model");
      const std::string iv = GetModelIV();
      const std::string key = Utils::GetModelKey();
      auto [graph, weights] = Utils::ModelDecryption::DecryptModel(config.model_path, config.weights_path, key, iv);
      if (graph.empty() || weights.empty()) {
        OMB_LOG_CRITICAL("Failed to decrypt model");
        return false;
      }
      const std::string text(graph.begin(), graph.end());
      const ov::Tensor tensor(ov::element::u8, ov::Shape{weights.size()}, weights.data());
      compiled_model_ = core_->compile_model(text, tensor, device, properties);
    } else {
      const auto model = core_->read_model(config.model_path, "");
      compiled_model_ = core_->compile_model(model, device, properties);
    }
    infer_request_ = compiled_model_.create_infer_request();
    return true;
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Could not initialize OpenVINO environment: {}", e.what());
  }
  return false;
}

std::vector<float> OpenVinoModelRunner::Infer(const std::vector<float>& input) {
  ov::Tensor in = infer_request_.get_input_tensor();
  if (input.size() > in.get_size()) throw std::invalid_argument("Input data size mismatch");
  std::memcpy(in.data<float>(), input.data(), input.size() * sizeof(float));
  infer_request_.infer();
  const ov::Tensor out = infer_request_.get_output_tensor();
  const float* data = out.data<float>();
  return std::vector<float>(data, data + out.get_size());
}

namespace {
std::vector<std::size_t> PortShape(const ov::CompiledModel& model, std::size_t index, bool input) {
  if (!model) {
    OMB_LOG_ERROR("Model is not initialized");
    return {};
  }
  const auto ports = input ? model.inputs() : model.outputs();
  if (index >= ports.size()) {
    if (input) OMB_LOG_ERROR("Input index out of range");
    else OMB_LOG_ERROR("Output index out of range");
    return {};
  }
  return ports[index].get_shape();
}
}  // namespace

std::vector<std::size_t> OpenVinoModelRunner::GetInputShape(std::size_t index) const {
  return PortShape(compiled_model_, index, true);
}

std::vector<std::size_t> OpenVinoModelRunner::GetOutputShape(std::size_t index) const {
  // A dynamic output's shape is the one its last run produced (0 for each dynamic dimension before).
  if (compiled_model_ && infer_request_) {
    const auto ports = compiled_model_.outputs();
    if (index < ports.size() && ports[index].is_dynamic()) return infer_request_.get_output_tensor(index).get_shape();
  }
  return PortShape(compiled_model_, index, false);
}

std::span<float> OpenVinoModelRunner::GetInputBuffer() {
  if (!infer_request_) {
    OMB_LOG_ERROR("Inference request is not initialized");
    return {};
  }
  const ov::Tensor t = infer_request_.get_input_tensor();
  return {t.data<float>(), t.get_size()};
}

std::span<float> OpenVinoModelRunner::GetOutputBuffer() {
  if (!infer_request_) {
    OMB_LOG_ERROR("Inference request is not initialized");
    return {};
  }
  const ov::Tensor t = infer_request_.get_output_tensor();
  return {t.data<float>(), t.get_size()};
}

void OpenVinoModelRunner::RunInference() {
  if (!infer_request_) {
    OMB_LOG_ERROR("Inference request is not initialized");
    return;
  }
  infer_request_.infer();
}

}  // namespace Ombrivance::Dnn

namespace YAML {

using Ombrivance::Dnn::OpenVinoModelRunner;

bool convert<OpenVinoModelRunner::Device>::decode(const Node& node, OpenVinoModelRunner::Device& out) {
  if (!node.IsScalar()) return false;
  const std::string& text = node.Scalar();
  if (text == "CPU") out = OpenVinoModelRunner::Device::CPU;
  else if (text == "GPU") out = OpenVinoModelRunner::Device::GPU;
  else if (text == "NPU") out = OpenVinoModelRunner::Device::NPU;
  else return false;
  return true;
}

bool convert<OpenVinoModelRunner::Config>::decode(const Node& node, OpenVinoModelRunner::Config& out) {
  OpenVinoModelRunner::Config c;
  // "device" is required: a missing key is an invalid node.
  c.device = node["device"].as<OpenVinoModelRunner::Device>();
  const Node encrypted = node["is_encrypted"];
  bool flag = false;
  c.is_encrypted = encrypted.IsDefined() && convert<bool>::decode(encrypted, flag) && flag;
  if (!DecodeValue(c.model_path, node, "model_path")) return false;
  if (c.is_encrypted && !DecodeValue(c.weights_path, node, "weights_path")) return false;
  out = c;
  return true;
}

}  // namespace YAML
