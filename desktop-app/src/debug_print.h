// Formatted text to the debugger output, the desktop app's only diagnostics.
#pragma once

namespace DesktopApp {

// Writes the formatted text to the debugger output. Formats know %s (a wide string, null
// written as "(null)"), %d (an int) and %%; the text is cut at 511 characters.
void DebugPrint(const char16_t* format, ...);

}  // namespace DesktopApp
