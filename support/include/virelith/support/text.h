// Text conversions: UTF-16 ↔ UTF-8, BSTR, native error texts.
#pragma once

#include <string>
#include <string_view>

#include "w32/types.h"

namespace paneforge {

// UTF-16 → UTF-8 is lenient (lone surrogates become U+FFFD); UTF-8 → UTF-16 is strict. Both throw
// std::runtime_error("...() failed with error <code>") when the conversion fails.
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);
// NUL-terminated input; no error report (invalid input gives an empty string).
std::u16string Utf8CStringToWide(const char* text);
// A BSTR the caller frees, or null when the text converts to nothing (null pointer, error).
w32::BSTR Utf8ToBstr(const char* text);

// "Native error: <system text> [<code>]"; empty for 0.
std::string FormatNativeError(w32::DWORD code);

}  // namespace paneforge
