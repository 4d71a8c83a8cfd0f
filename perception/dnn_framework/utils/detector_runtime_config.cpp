#include "dnn_framework/utils/detector_runtime_config.h"

#include <string>

#include "dnn_framework/dnn_model_manager.h"
#include "logger/logger.h"
#include "utils/yaml/yaml_emit.h"

namespace Ombrivance::Dnn {

namespace {
// The section's map under `key`, made when missing, so keys written into it reach the section.
YAML::Node SubMap(YAML::Node& section, const char* key) {
  if (!section[key].IsMap()) section[key] = YAML::Node(YAML::NodeType::Map);
  return section[key];
}
}  // namespace

bool ResolveModelRuntime(const YAML::Node& client, YAML::Node merged) {
  if (!client.IsMap() || !client["model_path"].IsDefined() || !client["is_encrypted"].IsDefined()) return false;
  const auto base = client["model_path"].as<std::string>();
  DnnModelManager& manager = DnnModelManager::GetInstance();
  const bool encrypted = client["is_encrypted"].as<bool>();
  const ModelRuntimeConfig answer = manager.GetModelRuntimeConfig(base, encrypted);
  OMB_LOG_INFO("Hardware detected: {} - Runtime: {}", manager.GetHardwareConfigurationName(),
               manager.GetRuntimeName());
  merged["model_path"] = YAML::Text(answer.model_path);
  if (!answer.weights_path.empty()) merged["weights_path"] = YAML::Text(answer.weights_path);
  merged["device"] = YAML::Text(answer.device);
  OMB_LOG_INFO("Using model: {} with device: {}", answer.model_path, answer.device);
  return true;
}

void FillDetectorRuntimeSection(const YAML::Node& merged, YAML::Node section) {
  if (merged["onnx_config"].IsDefined()) {
    section["onnx_config"] = merged["onnx_config"];
    OMB_LOG_INFO("Using ONNX runtime config from Unity");
    return;
  }
  if (merged["openvino_config"].IsDefined()) {
    section["openvino_config"] = merged["openvino_config"];
    OMB_LOG_INFO("Using OpenVINO runtime config from Unity");
    return;
  }
  const auto model_path = merged["model_path"].as<std::string>();
  const bool encrypted = merged["is_encrypted"].as<bool>();
  if (model_path.find(".onnx") != std::string::npos) {
    OMB_LOG_INFO("Detected ONNX model, configuring ONNX runtime");
    YAML::Node onnx = SubMap(section, "onnx_config");
    onnx["model_path"] = YAML::Text(model_path);
    onnx["is_encrypted"] = encrypted;
    onnx["execution_provider"] = YAML::Text("DirectML");
    onnx["fallback_provider"] = YAML::Text("CPU");
    return;
  }
  OMB_LOG_INFO("Detected OpenVINO model, configuring OpenVINO runtime");
  YAML::Node openvino = SubMap(section, "openvino_config");
  openvino["model_path"] = YAML::Text(model_path);
  if (merged["weights_path"].IsDefined())
    openvino["weights_path"] = YAML::Text(merged["weights_path"].as<std::string>());
  openvino["is_encrypted"] = encrypted;
  openvino["device"] =
      YAML::Text(merged["device"].IsDefined() ? merged["device"].as<std::string>() : std::string("CPU"));
}

}  // namespace Ombrivance::Dnn
