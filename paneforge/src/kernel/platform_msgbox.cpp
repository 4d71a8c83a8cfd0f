#include "kernel/platform_calls.h"
#include "w32/msgbox.h"

using namespace w32;

namespace paneforge::os {

void ShowErrorBox(const char16_t* text, const char16_t* caption) {
  MessageBoxW(nullptr, text, caption, MB_ICONERROR | MB_TOPMOST);
}

}  // namespace paneforge::os
