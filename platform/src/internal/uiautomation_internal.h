// Between UI Automation and its control side.
#pragma once

#include <cstddef>

namespace w32::detail::uia {

std::size_t LiveObjects();

}  // namespace w32::detail::uia
