// What a device endpoint answers a control request with, and the endpoint's form.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "w32/types.h"

namespace w32::sim {

struct DeviceReply {
  NTSTATUS status = 0;
  std::uint64_t information = 0;
  std::vector<std::uint8_t> output;  // at most the caller's output size
};

using DeviceHandler =
    std::function<DeviceReply(DWORD code, const std::vector<std::uint8_t>& input, std::uint32_t outputSize)>;

}  // namespace w32::sim
