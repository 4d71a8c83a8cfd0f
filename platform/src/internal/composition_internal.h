// Composition's recorded tree and the API contracts, for the control side.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace w32::detail {

nlohmann::json CompositionTargets();
void SetApiContract(const std::u16string& name, bool present, std::uint16_t maxMajor);
void ResetApiContracts();

}  // namespace w32::detail
