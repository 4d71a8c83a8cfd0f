// ZelmorWarden: a program without a window; the watchdog runs it after a session. On Windows it is
// a GUI-subsystem program, so no launcher opens a console for it.
#include "w32/process.h"
#include "w32/types.h"
#include "zelmor_warden.h"

#ifdef _WIN32
extern "C" int WINAPI WinMain(w32::HINSTANCE, w32::HINSTANCE, w32::LPSTR, int) {
  return zelmor::ZelmorWardenMain(w32::GetCommandLineW());
}
#else
int main() { return zelmor::ZelmorWardenMain(w32::GetCommandLineW()); }
#endif
