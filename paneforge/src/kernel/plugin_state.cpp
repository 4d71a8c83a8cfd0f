#include "kernel/plugin_state.h"

namespace paneforge {

std::atomic<bool> g_isMock{false};
std::atomic<bool> g_copyFrameOnce{false};
std::atomic<bool> g_countFramesOnly{false};
std::atomic<bool> g_copyDirtyRects{false};

ClientCallbacks& GetClientCallbacks() {
  static auto& callbacks = *new ClientCallbacks;
  return callbacks;
}

}  // namespace paneforge
