// Names shared by every component: the client's camera index and the degrees of freedom.
#pragma once

#include <cstdint>
#include <string_view>

namespace Ombrivance::Defs {

// Camera index of the client's camera record.
enum class CameraConfig : std::int32_t {
  kNone = 0,
  kLeftCamera = 1,
  kRightCamera = 2,
  kLeftRightCamera = 3,
  kRGBCamera = 4,
};

// Enumerator name; empty outside the defined range.
std::string_view CameraConfigName(std::int32_t value);

enum class DOFMode : std::int32_t { k0DOF = 0, k3DOF = 1, k6DOF = 2 };

}  // namespace Ombrivance::Defs
