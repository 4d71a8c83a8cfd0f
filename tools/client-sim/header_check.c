/* Compiles the plug-in's public header as C11. */
#include "paneforge/paneforge.h"

static void OnEvent(int32_t code) { (void)code; }
static void OnMessage(Message m) { (void)m; }

int paneforge_header_c_check(void) {
  PaneforgeParams p = PaneforgeParamsDefaults();
  p.asyncEvents = OnEvent;
  p.messageCallback = OnMessage;
  return (int)sizeof p + (p.deferSecondPhase ? 1 : 0);
}
