#include "w32/ctl/uiautomation.h"

#include "../internal/uiautomation_internal.h"

namespace w32::ctl {

std::size_t Uia::liveObjects() { return detail::uia::LiveObjects(); }

}  // namespace w32::ctl
