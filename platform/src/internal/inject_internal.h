// Shared between the injection point and its control side.
#pragma once

#include <cstdint>
#include <string_view>

#include "w32/sim/inject_records.h"

namespace w32::detail {

std::uint64_t ArmFault(sim::Fault f);
void DisarmFault(std::uint64_t id);
void ClearFaults();
unsigned FiredCount(std::string_view call);

}  // namespace w32::detail
