#include "w32/ctl/strings.h"

#include <atomic>

namespace w32::detail {
extern std::atomic<std::int64_t> g_liveBstrs;
extern std::atomic<std::int64_t> g_liveHstrings;
}  // namespace w32::detail

namespace w32::ctl {

std::int64_t Strings::liveBstrs() { return detail::g_liveBstrs.load(); }
std::int64_t Strings::liveHstrings() { return detail::g_liveHstrings.load(); }

}  // namespace w32::ctl
