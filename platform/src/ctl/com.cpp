#include "w32/ctl/com.h"

#include <mutex>

#include "w32/com.h"

namespace w32::ctl {

// The state lives with the calls; these reach it through the layer's own entry points.
namespace detail {
std::vector<Com::Fault> ComFaults(bool clear);
int ComInitCount(DWORD tid);
std::size_t ComLiveBlocks();
void ComSeed(std::uint64_t seed);
}  // namespace detail

std::vector<Com::Fault> Com::faults() { return detail::ComFaults(false); }
void Com::clearFaults() { detail::ComFaults(true); }
int Com::initCount(DWORD tid) { return detail::ComInitCount(tid); }
void Com::registerClass(const CLSID& clsid, w32::sim::ComFactory factory) {
  w32::sim::RegisterComClass(clsid, std::move(factory));
}
void Com::unregisterClass(const CLSID& clsid) { w32::sim::UnregisterComClass(clsid); }
std::size_t Com::liveTaskMemBlocks() { return detail::ComLiveBlocks(); }
void Com::seedGuids(std::uint64_t seed) { detail::ComSeed(seed); }

}  // namespace w32::ctl
