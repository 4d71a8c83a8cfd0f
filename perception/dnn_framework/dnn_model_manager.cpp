#include "dnn_framework/dnn_model_manager.h"

#include <filesystem>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "dnn_framework/onnx/onnx_model_runner.h"
#include "dnn_framework/openvino/openvino_model_runner.h"
#include "dnn_framework/openvino/utils/utils.h"
#include "dnn_framework/utils/hw_detection.h"
#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_emit.h"

namespace Ombrivance::Dnn {

std::string GetHardwareConfigurationName(HardwareConfiguration configuration) {
  switch (configuration) {
    case HardwareConfiguration::IntelCpuWithIntelGpu: return "Intel CPU with Intel GPU";
    case HardwareConfiguration::IntelCpuWithIntelNpu: return "Intel CPU with Intel NPU";
    case HardwareConfiguration::IntelCpuWithNvidiaGpu: return "Intel CPU with NVIDIA GPU";
    case HardwareConfiguration::AmdCpuWithAmdGpu: return "AMD CPU with AMD GPU";
    default: return "Unknown hardware configuration";
  }
}

std::string GetRuntimeName(DnnRuntime runtime) {
  switch (runtime) {
    case DnnRuntime::OpenVinoNpu: return "OpenVINO NPU";
    case DnnRuntime::OpenVinoGpu: return "OpenVINO GPU";
    case DnnRuntime::OnnxDirectML: return "ONNX DirectML";
    case DnnRuntime::OpenVinoCpuFallback: return "OpenVINO CPU (fallback)";
  }
  return "Unknown runtime";
}

DnnModelManager& DnnModelManager::GetInstance() {
  // A refused construction leaves no instance: the next call detects (and throws) again.
  static DnnModelManager instance;
  return instance;
}

void DnnModelManager::DetectHardwareAndRuntime() {
  if (detected_) return;
  OMB_LOG_INFO("Detecting hardware configuration for DNN runtime selection...");
  if (CheckOpenVINONPU()) {
    hardware_ = HardwareConfiguration::IntelCpuWithIntelNpu;
    runtime_ = DnnRuntime::OpenVinoNpu;
    OMB_LOG_INFO("Intel NPU detected - using OpenVINO NPU runtime");
    detected_ = true;
    return;
  }
  for (const auto& a : HwDetect::EnumerateGpuAdapters()) {
    if (!a.is_software && a.vendor_id == HwDetect::kVendorIntel) {
      hardware_ = HardwareConfiguration::IntelCpuWithIntelGpu;
      runtime_ = DnnRuntime::OpenVinoGpu;
      OMB_LOG_INFO("Intel GPU detected - using OpenVINO GPU runtime");
      detected_ = true;
      return;
    }
  }
  const bool nvidia = HwDetect::HasNvidiaGpu();
  if ((nvidia || HwDetect::HasAmdGpu()) && HwDetect::HasDirectMLCapableGpu()) {
    if (HwDetect::HasNvidiaGpu()) {
      hardware_ = HardwareConfiguration::IntelCpuWithNvidiaGpu;
      OMB_LOG_INFO("NVIDIA GPU with DirectML support detected - using ONNX DirectML runtime");
    } else {
      hardware_ = HardwareConfiguration::AmdCpuWithAmdGpu;
      OMB_LOG_INFO("AMD GPU with DirectML support detected - using ONNX DirectML runtime");
    }
    runtime_ = DnnRuntime::OnnxDirectML;
    detected_ = true;
    return;
  }
  hardware_ = HardwareConfiguration::Unknown;
  runtime_ = DnnRuntime::OpenVinoCpuFallback;
  detected_ = true;
  const char* refusal =
      "Unsupported hardware configuration detected. This system requires either: Intel NPU, Intel GPU, or "
      "NVIDIA/AMD GPU with DirectML support. CPU-only execution is not supported.";
  OMB_LOG_CRITICAL("{}", refusal);
  throw std::runtime_error(refusal);
}

ModelRuntimeConfig DnnModelManager::GetModelRuntimeConfig(const std::string& base_path, bool is_encrypted) const {
  const std::string suffix = is_encrypted ? ".enc" : "";
  ModelRuntimeConfig c;
  c.runtime = runtime_;
  c.is_encrypted = is_encrypted;
  switch (runtime_) {
    case DnnRuntime::OnnxDirectML:
      c.model_path = base_path + ".onnx" + suffix;
      c.device = "DirectML";
      break;
    case DnnRuntime::OpenVinoGpu:
    case DnnRuntime::OpenVinoNpu:
      c.model_path = base_path + ".xml" + suffix;
      c.weights_path = base_path + ".bin" + suffix;
      c.device = runtime_ == DnnRuntime::OpenVinoGpu ? "GPU" : "NPU";
      break;
    default: throw std::runtime_error("Unsupported runtime configuration");
  }
  if (!std::filesystem::exists(Utils::FsPathOf(c.model_path)))
    throw std::runtime_error("Model file does not exist: " + c.model_path);
  if (!c.weights_path.empty() && !std::filesystem::exists(Utils::FsPathOf(c.weights_path)))
    throw std::runtime_error("Weights file does not exist: " + c.weights_path);
  return c;
}

std::unique_ptr<IDnnRunnerInterface> DnnModelManager::GetDnnRunner(const std::string& base_path,
                                                                   bool is_encrypted) const {
  const ModelRuntimeConfig c = GetModelRuntimeConfig(base_path, is_encrypted);
  if (c.runtime == DnnRuntime::OpenVinoNpu || c.runtime == DnnRuntime::OpenVinoGpu) {
    auto runner = std::make_unique<OpenVinoModelRunner>();
    YAML::Node node;
    node["model_path"] = YAML::Text(c.model_path);
    if (!c.weights_path.empty()) node["weights_path"] = YAML::Text(c.weights_path);
    node["device"] = YAML::Text(c.device);
    node["is_encrypted"] = c.is_encrypted;
    if (!runner->Initialize(node)) throw std::runtime_error("Failed to initialize OpenVINO runner");
    OMB_LOG_INFO("Successfully initialized OpenVINO runner with device: {}", c.device);
    return runner;
  }
  if (c.runtime == DnnRuntime::OnnxDirectML) {
    auto runner = std::make_unique<OnnxModelRunner>();
    YAML::Node node;
    node["model_path"] = YAML::Text(c.model_path);
    node["is_encrypted"] = c.is_encrypted;
    node["execution_provider"] = YAML::Text("DirectML");
    node["fallback_provider"] = YAML::Text("CPU");
    if (!runner->Initialize(node)) throw std::runtime_error("Failed to initialize ONNX DirectML runner");
    OMB_LOG_INFO("Successfully initialized ONNX runner with DirectML");
    return runner;
  }
  throw std::runtime_error("Unsupported runtime type");
}

}  // namespace Ombrivance::Dnn
