// Control side of the string area: live allocation counts for leak checks.
#pragma once

#include <cstdint>

namespace w32::ctl {

struct Strings {
  static std::int64_t liveBstrs();
  static std::int64_t liveHstrings();
};

}  // namespace w32::ctl
