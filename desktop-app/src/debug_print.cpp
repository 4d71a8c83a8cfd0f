#include "debug_print.h"

#include <cstdarg>
#include <string>

#include "w32/files.h"

namespace DesktopApp {

void DebugPrint(const char16_t* format, ...) {
  // The display name comes from the command line: never past the buffer, whatever its length.
  constexpr std::size_t kCapacity = 512;
  char16_t buffer[kCapacity];
  std::size_t n = 0;
  auto put = [&](char16_t c) {
    if (n + 1 < kCapacity) buffer[n++] = c;
  };
  va_list args;
  va_start(args, format);
  for (const char16_t* p = format; p && *p; ++p) {
    if (*p != u'%' || !p[1]) {
      put(*p);
      continue;
    }
    ++p;
    if (*p == u's') {
      const char16_t* s = va_arg(args, const char16_t*);
      if (!s) s = u"(null)";
      for (; *s; ++s) put(*s);
    } else if (*p == u'd') {
      for (char c : std::to_string(va_arg(args, int))) put(static_cast<char16_t>(c));
    } else {
      put(*p);
    }
  }
  va_end(args);
  buffer[n] = u'\0';
  w32::OutputDebugStringW(buffer);
}

}  // namespace DesktopApp
