// The sim root's config.json, read once per change.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace w32::detail {

// The current config.json of the root ({} when absent); re-read only when the file changed.
nlohmann::json RootConfig();
void UpdateRootConfig(const std::function<void(nlohmann::json&)>& fn);

}  // namespace w32::detail
