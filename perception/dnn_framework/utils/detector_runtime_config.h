// Connects a detector's configuration to the model manager: the client names a model by its base
// path and encryption flag; the manager knows which files exist and which runtime the machine has.
#pragma once

#include <yaml-cpp/yaml.h>

namespace Ombrivance::Dnn {

// Resolves the client's `model_path` and `is_encrypted` through the model manager and writes the
// answer's `model_path`, `weights_path` (when it has one) and `device` into the merged node.
// Skipped (false, no log) unless the client's node has both keys. Throws what the manager throws
// (unsupported hardware, a missing model or weights file) and YAML errors of ill-typed keys.
bool ResolveModelRuntime(const YAML::Node& client, YAML::Node merged);

// Writes the runtime section of a detector's section: a client `onnx_config` or `openvino_config`
// of the merged node is taken whole; otherwise one is filled key by key from the merged node's
// `model_path`, `is_encrypted` (both required: YAML errors otherwise), `weights_path` and `device`.
void FillDetectorRuntimeSection(const YAML::Node& merged, YAML::Node section);

}  // namespace Ombrivance::Dnn
