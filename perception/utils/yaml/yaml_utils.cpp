#include "utils/yaml/yaml_utils.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "logger/logger.h"
#include "utils/file_utils/file_writer.h"
#include "utils/yaml/yaml_emit.h"

namespace YAML {

Node MergeNodes(const Node& defaults, const Node& overrides) {
  const NodeType::value overrideType = overrides.Type();  // throws for an invalid node
  if (overrideType == NodeType::Null) return defaults;
  if (overrideType != NodeType::Map) return overrides;
  const NodeType::value defaultType = defaults.Type();
  if (defaultType != NodeType::Map) return overrides;
  if (overrides.size() == 0) return defaults;

  Node result(NodeType::Map);
  for (const auto& entry : defaults) {
    const Node& key = entry.first;
    Node value = entry.second;
    if (key.IsScalar()) {
      const Node over = overrides[key.Scalar()];
      if (over.IsDefined()) value = MergeNodes(entry.second, over);
    }
    result.force_insert(key, value);
  }
  for (const auto& entry : overrides) {
    const Node& key = entry.first;
    const Node& constResult = result;
    if (!key.IsScalar() || !constResult[key.Scalar()].IsDefined()) result.force_insert(key, entry.second);
  }
  return result;
}

Node CloneNode(const Node& node) {
  // Through text that keeps quoted strings quoted, so that the copy still holds them as strings.
  Emitter text;
  EmitKeepingStrings(text, node);
  return Load(text.c_str());
}

void TakeKeyFrom(Node& node, const std::string& key, const std::string& source) {
  const Node& read = node;  // reading through a const node adds no key
  if (read[source].IsDefined()) {
    node[key] = Clone(read[source]);
  } else if (read[key].IsDefined()) {
    node.remove(key);
  }
}

Node MaskKeys(const Node& node, const std::vector<std::string>& keys) {
  node.Type();  // an invalid node throws here
  Node result = CloneNode(node);
  if (result.IsMap()) {
    for (auto it = result.begin(); it != result.end(); ++it) {
      // A key that is a map or a sequence names no value to mask.
      const bool named = !it->first.IsMap() && !it->first.IsSequence() &&
                         std::find(keys.begin(), keys.end(), it->first.as<std::string>()) != keys.end();
      if (named) {
        it->second = "****";
      } else if (it->second.IsMap() || it->second.IsSequence()) {
        it->second = MaskKeys(it->second, keys);
      }
    }
  } else if (result.IsSequence()) {
    for (std::size_t i = 0; i < result.size(); ++i) {
      Node element = result[i];
      if (element.IsMap() || element.IsSequence()) result[i] = MaskKeys(element, keys);
    }
  }
  return result;
}

bool SaveConfigToFile(const Node& node, const std::string& path, const std::vector<std::string>& keys) {
  Emitter emitter;
  try {
    EmitKeepingStrings(emitter, keys.empty() ? node : MaskKeys(node, keys));
  } catch (const Exception& e) {  // a document that would not read back is not written at all
    OMB_LOG_ERROR("Failed to write file {}: {}", path, e.what());
    return false;
  }
  const auto written = Ombrivance::Utils::WriteFileAtomically(path, emitter.c_str());
  if (!written) OMB_LOG_ERROR("Failed to write file {}: {}", path, Ombrivance::Utils::FileErrorText(written.error));
  return static_cast<bool>(written);
}

Node GetOnDeviceConfiguration(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadFile(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // Text-mode reading on Windows drops the CR of each CR LF; do the same here.
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lf.push_back(text[i]);
    }
    Node document = Load(lf);
    OMB_LOG_INFO("Loading configuration from on device config [{}]", path);
    return document;
  } catch (const std::runtime_error& e) {
    OMB_LOG_WARN("Failed to load on device configuration: {}", e.what());
    return Node(NodeType::Null);
  }
}

}  // namespace YAML
