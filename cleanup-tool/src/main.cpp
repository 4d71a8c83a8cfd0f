// ZelmorWarden: a program without a window; the watchdog runs it after a session.
#include "w32/process.h"
#include "zelmor_warden.h"

int main() { return zelmor::ZelmorWardenMain(w32::GetCommandLineW()); }
