// Vigilor: the watchdog service, its installer and its uninstaller.
#include "service.h"

int main(int argc, char** argv) { return vigilor::VigilorMain(argc, argv); }
