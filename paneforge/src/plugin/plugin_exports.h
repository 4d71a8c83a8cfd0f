// Plug-in state behind the Unity entry points, for the other parts of the plug-in.
#pragma once

#include <cstdint>

namespace paneforge {

// The renderer Unity reported at the initialize event; 4 (null) after shutdown.
int CurrentRendererType();
// The thread PFSetMainThread recorded; 0 until then.
std::uint32_t MainThreadId();
// Between UnityPluginLoad and UnityPluginUnload.
bool UnityPluginLoaded();

}  // namespace paneforge
