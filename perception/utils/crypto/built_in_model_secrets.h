// The model key and IV the build embeds, masked as BuildDefaultModelSecret reads them. They come
// from the file the CMake setting QUORVANE_MODEL_SECRETS_FILE names; without one there are none.
#pragma once

#include <array>
#include <cstdint>

namespace Ombrivance::Utils {

struct BuiltInModelSecrets {
  bool present;
  std::array<std::uint8_t, 32> key;  // masked
  std::array<std::uint8_t, 32> iv;   // masked
};

// Defined in a source the build generates from the setting.
extern const BuiltInModelSecrets kBuiltInModelSecrets;

}  // namespace Ombrivance::Utils
