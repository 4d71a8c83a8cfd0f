// Shared between the injection point and its control side.
#pragma once

#include <cstdint>
#include <string_view>

#include "w32/ctl/inject.h"

namespace w32::detail {

std::uint64_t ArmFault(ctl::Fault f);
void DisarmFault(std::uint64_t id);
void ClearFaults();
unsigned FiredCount(std::string_view call);

}  // namespace w32::detail
