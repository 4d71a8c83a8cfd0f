// Any display name goes through the desktop app's debug formatting within its buffer, in both
// formats the app writes names with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "debug_print.h"
#include "w32/ctl/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A display name of any length and content (NULs end it early, as on the command line).
  std::u16string name;
  for (std::size_t i = 1; i + 1 < size; i += 2) name += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  DesktopApp::DebugPrint(u"SampleWindow: no monitor matched display name '%s'\n", name.c_str());
  DesktopApp::DebugPrint(u"Monitor %d: %s\n", static_cast<int>(data[0]) - 128, name.c_str());
  for (const auto& line : w32::ctl::Files::debugOutput())
    if (line.size() > 511 * 3) std::abort();  // 511 UTF-16 units at most, 3 UTF-8 bytes each
  return 0;
}
