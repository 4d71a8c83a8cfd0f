// The library's built-in configuration documents, by file name.
#pragma once

#include <map>
#include <string>

#include <yaml-cpp/yaml.h>

namespace Ombrivance::Config {

// The built-in default document of a component, by its exact file name ("screen_tracking_config.yaml");
// a null node when there is none.
YAML::Node GetDefaultConfig(const std::string& fileName);

// File name → document text, built once.
const std::map<std::string, std::string>& EmbeddedConfigFiles();

}  // namespace Ombrivance::Config
