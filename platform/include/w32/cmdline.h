// Splitting a Windows command line into arguments, by the rules CommandLineToArgvW and the C runtime
// apply (the exact inverse of the standard argv quoting).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "w32/types.h"

namespace w32 {

// Program name: up to the next blank or tab, or from an opening quote to the next quote, with no
// escapes. Then blanks and tabs outside quotes separate arguments; 2n backslashes before a quote give
// n backslashes and the quote opens or closes quoting; 2n+1 give n backslashes and a literal quote;
// other backslashes are literal; inside quotes, two quotes in a row give one literal quote.
// An empty line gives no arguments.
std::vector<std::u16string> CommandLineToArgv(std::u16string_view commandLine);
std::vector<std::string> CommandLineToArgv(std::string_view commandLineUtf8);

// As on Windows: one LocalAlloc block holding the pointer array and the strings, freed with
// LocalFree. An empty line gives the path of the current executable as the one argument.
LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

}  // namespace w32
