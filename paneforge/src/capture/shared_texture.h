// The virtual monitor's target: a texture on the client's device under the global name the
// virtual display driver opens ("Global\VirelithDevozeVDD" and the monitor index).
#pragma once

#include <cstdint>

namespace w32 {
struct ID3D11Device1;
struct ID3D11Texture2D;
}  // namespace w32

namespace paneforge {

// The caller owns the returned reference; null on failure (logged). The engine keeps one NT
// handle per index, and creating an index again closes its old handle first, so the name is
// free for the new texture while the old one is still held.
w32::ID3D11Texture2D* CreateNamedSharedTexture(w32::ID3D11Device1* device, std::int32_t index, std::int64_t width,
                                               std::int64_t height);

// Closes every index's handle, which takes the names (the textures live on while held). A handle
// is the process's, not the module's: the plug-in's unload closes them, or the next load could not
// create the names again.
void CloseSharedTextureHandles();

}  // namespace paneforge
