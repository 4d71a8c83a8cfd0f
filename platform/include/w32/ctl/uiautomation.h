// Control side of UI Automation: the live objects (automation objects, elements, conditions).
#pragma once

#include <cstddef>

namespace w32::ctl {

struct Uia {
  static std::size_t liveObjects();
};

}  // namespace w32::ctl
