#include "config/defs.h"

namespace Ombrivance::Defs {

std::string_view CameraConfigName(std::int32_t value) {
  switch (value) {
    case 0: return "kNone";
    case 1: return "kLeftCamera";
    case 2: return "kRightCamera";
    case 3: return "kLeftRightCamera";
    case 4: return "kRGBCamera";
    default: return "";
  }
}

}  // namespace Ombrivance::Defs
