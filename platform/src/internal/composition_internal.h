// Composition's recorded tree and the API contracts, for the control side.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "w32/dxgi.h"

namespace w32::detail {

nlohmann::json CompositionTargets();
// A swap chain presented: the windows whose visual trees show it get their composed content.
void CompositionPresented(IDXGISwapChain1* chain);
void SetApiContract(const std::u16string& name, bool present, std::uint16_t maxMajor);
void ResetApiContracts();

}  // namespace w32::detail
