// Reading values out of YAML documents.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "logger/logger.h"
#include "utils/yaml/yaml_eigen.h"

namespace YAML {

// Reads `key` of `node` into `out` without touching the node. A missing key takes the default
// when one is given; without one it is reported and false comes back. A value of the wrong
// shape throws the YAML library's conversion error.
template <typename T>
bool DecodeValue(T& out, const Node& node, const std::string& key, std::optional<T> defaultValue = std::nullopt) {
  const Node value = node.IsDefined() ? node[key] : Node(NodeType::Undefined);
  if (!value.IsDefined()) {
    if (defaultValue.has_value()) {
      out = *defaultValue;
      return true;
    }
    OMB_LOG_WARN("Couldn't find {} in yaml", key);
    return false;
  }
  out = value.as<T>();
  return true;
}

// Lays `overrides` over `defaults`: maps merge key by key, anything else replaces.
Node MergeNodes(const Node& defaults, const Node& overrides);
// An independent copy, made through the node's text.
Node CloneNode(const Node& node);
// `key` takes the value of `source`, replacing its own; without `source` no `key` is left, so a
// reader that requires `key` fails as it would for a node that gave neither.
void TakeKeyFrom(Node& node, const std::string& key, const std::string& source);
// A copy whose map values under any of `keys` read "****", at every depth.
Node MaskKeys(const Node& node, const std::vector<std::string>& keys);
// Writes the document (masked as MaskKeys does) whole to `path`, a library path; false, with one
// error line, when the file could not be written or the document cannot be written so that it reads
// back (EmitKeepingStrings): the old file then stays as it was.
bool SaveConfigToFile(const Node& node, const std::string& path, const std::vector<std::string>& keys);
Node GetOnDeviceConfiguration(const std::string& path);

}  // namespace YAML
