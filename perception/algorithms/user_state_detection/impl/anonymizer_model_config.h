// Which model files and runtime the anonymizer's face and text detectors of the failure evidence
// use, written into the merged user-state configuration.
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

namespace Ombrivance::Algorithms::UserStateDetection {

// The text up to its last ".", or all of it without one.
std::string ModelPrefixFromPath(const std::string& path);

// Works in place on the merged configuration; a model manager error falls back to OpenVINO.
void ConfigureAnonymizerModels(YAML::Node config);

}  // namespace Ombrivance::Algorithms::UserStateDetection
