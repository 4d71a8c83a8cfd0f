#include "sample_window.h"
#include "w32/process.h"

// wWinMain: the command line comes from GetCommandLineW.
int main() { return DesktopApp::Run(w32::GetCommandLineW()); }
