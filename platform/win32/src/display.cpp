// Display configuration calls that need more than forwarding.
#include "w32/display.h"
#include "w32/errors.h"

namespace {
// Read before the SDK's macros of the same names exist.
constexpr w32::UINT32 kVirtualModeAware = w32::QDC_VIRTUAL_MODE_AWARE;
constexpr w32::UINT32 kSupportVirtualMode = w32::DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;
constexpr w32::UINT32 kInvalidIndex = w32::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
constexpr w32::LONG kInvalidParameter = static_cast<w32::LONG>(w32::ERROR_INVALID_PARAMETER);
}  // namespace

#include "late_bound.h"

namespace w32 {

namespace {

// Wine 8 refuses QDC_VIRTUAL_MODE_AWARE (87), which Windows 10 1809 and later take. There the
// query runs without it and its paths are rewritten into the virtual-mode-aware form: each index
// word splits into 16-bit halves (source: clone group low, source mode high; target: desktop
// image low, target mode high). A clone group is the source mode's index, which cloned paths
// share; there is no desktop image mode. README.md lists the difference.
bool RetryWithoutVirtualModes(UINT32 flags, LONG result) {
  return result == kInvalidParameter && (flags & kVirtualModeAware) && win::UnderWine();
}

UINT32 Half(UINT32 index) { return index == kInvalidIndex ? 0xFFFFu : (index & 0xFFFFu); }

void ToVirtualModeAware(DISPLAYCONFIG_PATH_INFO& path) {
  const UINT32 source = Half(path.sourceInfo.modeInfoIdx);
  path.sourceInfo.modeInfoIdx = (source << 16) | source;
  path.targetInfo.modeInfoIdx = (Half(path.targetInfo.modeInfoIdx) << 16) | 0xFFFFu;
  path.flags |= kSupportVirtualMode;
}

}  // namespace

LONG GetDisplayConfigBufferSizes(UINT32 flags, UINT32* numPathArrayElements, UINT32* numModeInfoArrayElements) {
  LONG r = win::Forward<LONG>(&::GetDisplayConfigBufferSizes, flags, numPathArrayElements, numModeInfoArrayElements);
  if (RetryWithoutVirtualModes(flags, r))
    r = win::Forward<LONG>(&::GetDisplayConfigBufferSizes, flags & ~kVirtualModeAware, numPathArrayElements,
                           numModeInfoArrayElements);
  return r;
}

LONG QueryDisplayConfig(UINT32 flags, UINT32* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                        UINT32* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                        DISPLAYCONFIG_TOPOLOGY_ID* currentTopologyId) {
  LONG r = win::Forward<LONG>(&::QueryDisplayConfig, flags, numPathArrayElements, pathArray, numModeInfoArrayElements,
                              modeInfoArray, currentTopologyId);
  if (!RetryWithoutVirtualModes(flags, r)) return r;
  r = win::Forward<LONG>(&::QueryDisplayConfig, flags & ~kVirtualModeAware, numPathArrayElements, pathArray,
                         numModeInfoArrayElements, modeInfoArray, currentTopologyId);
  if (r == 0 && pathArray && numPathArrayElements)
    for (UINT32 i = 0; i < *numPathArrayElements; ++i) ToVirtualModeAware(pathArray[i]);
  return r;
}

}  // namespace w32
