#include "algorithms/user_state_detection/impl/anonymizer_model_config.h"

#include <exception>
#include <vector>

#include "dnn_framework/dnn_model_manager.h"
#include "logger/logger.h"
#include "utils/yaml/yaml_emit.h"

namespace Ombrivance::Algorithms::UserStateDetection {

namespace {

struct DetectorKeys {
  const char* section;
  const char* prefix;
  const char* label;      // in log lines
  const char* className;  // the one class the detector reports
};

const DetectorKeys kDetectors[] = {
    {"face_detector_config", "face_anonymizer_model_prefix", "Face", "person"},
    {"text_detector_config", "text_anonymizer_model_prefix", "Text", "text"},
};

std::string Lower(const char* label) {
  std::string s(label);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void WriteDetectionKeys(YAML::Node section, const DetectorKeys& d) {
  section["classes"] = YAML::Texts(std::vector<std::string>{d.className});
  section["confidence_threshold"] = 0.5f;
  section["iou_threshold"] = 0.45f;
  section["log_dir_path"] = YAML::Text("./logs/anonymizer");
  section["num_classes"] = 1;
  section["num_keypoints"] = 0;
}

bool Enabled(const YAML::Node& config) {
  const YAML::Node flag = config["enable_ap_failure_detection"];
  return flag.IsDefined() && flag.as<bool>();
}

void Resolve(YAML::Node config) {
  auto& manager = Ombrivance::Dnn::DnnModelManager::GetInstance();
  const YAML::Node& read = config;
  const YAML::Node failure = read["ap_failure_detection"];
  for (const auto& d : kDetectors) {
    YAML::Node section = config["ap_failure_detection"]["anonymizer"][d.section];
    const YAML::Node& readSection = section;
    std::string prefix;
    if (failure[d.prefix].IsDefined()) {
      prefix = failure[d.prefix].as<std::string>();
      OMB_LOG_INFO("Using {} model prefix from config: {}", Lower(d.label), prefix);
    } else if (readSection["model_path"].IsDefined()) {
      const std::string path = readSection["model_path"].as<std::string>();
      prefix = ModelPrefixFromPath(path);
      OMB_LOG_INFO("Extracted {} model prefix from Unity path: {} -> {}", Lower(d.label), path, prefix);
    }
    if (prefix.empty()) continue;
    const Ombrivance::Dnn::ModelRuntimeConfig answer = manager.GetModelRuntimeConfig(prefix, true);
    if (answer.runtime == Ombrivance::Dnn::DnnRuntime::OnnxDirectML) {
      YAML::Node onnx = section["onnx_config"];
      onnx["model_path"] = YAML::Text(answer.model_path);
      onnx["execution_provider"] = YAML::Text("DirectML");
      onnx["fallback_provider"] = YAML::Text("CPU");
      onnx["is_encrypted"] = answer.is_encrypted;
      WriteDetectionKeys(section, d);
      for (const char* own : {"model_path", "weights_path", "device"}) {
        if (readSection[own].IsDefined()) section.remove(own);
      }
      OMB_LOG_INFO("{} detector using ONNX/DirectML: {}", d.label, answer.model_path);
    } else {
      YAML::Node openvino = section["openvino_config"];
      openvino["model_path"] = YAML::Text(answer.model_path);
      if (!answer.weights_path.empty()) openvino["weights_path"] = YAML::Text(answer.weights_path);
      openvino["device"] = YAML::Text(answer.device);
      openvino["is_encrypted"] = answer.is_encrypted;
      WriteDetectionKeys(section, d);
      OMB_LOG_INFO("{} detector using OpenVINO: {}", d.label, answer.model_path);
    }
  }
}

}  // namespace

std::string ModelPrefixFromPath(const std::string& path) {
  const auto dot = path.find_last_of('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

void ConfigureAnonymizerModels(YAML::Node config) {
  const YAML::Node& read = config;
  if (Enabled(read) && read["ap_failure_detection"].IsDefined()) {
    try {
      Resolve(config);
    } catch (const std::exception& e) {
      OMB_LOG_CRITICAL("Face/Text detector DNN model manager error, will use OpenVINO fallback: {}", e.what());
    }
  }
  if (!Enabled(read)) return;
  // Whatever the resolution left without a runtime section gets the plain OpenVINO files.
  for (const auto& d : kDetectors) {
    YAML::Node failure = config["ap_failure_detection"];
    YAML::Node section = failure["anonymizer"][d.section];
    const YAML::Node& readSection = section;
    if (readSection["onnx_config"].IsDefined() || readSection["openvino_config"].IsDefined()) continue;
    const YAML::Node& readFailure = read["ap_failure_detection"];
    const std::string prefix = readFailure[d.prefix].as<std::string>();
    YAML::Node openvino = section["openvino_config"];
    openvino["model_path"] = YAML::Text(prefix + ".xml");
    openvino["weights_path"] = YAML::Text(prefix + ".bin");
    openvino["device"] = YAML::Text(readFailure["device"].as<std::string>());
    openvino["is_encrypted"] = false;
    WriteDetectionKeys(section, d);
    OMB_LOG_INFO("{} detector using fallback OpenVINO config", d.label);
  }
}

}  // namespace Ombrivance::Algorithms::UserStateDetection
