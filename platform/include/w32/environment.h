// Environment variables as a Windows process sees them: names ignore case; PATH (`;`-separated
// Windows folders), PATHEXT and the profile variables come from the machine (the sim root's
// config.json), everything else passes through from the real environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "w32/types.h"

namespace w32 {

// The length without the NUL, or the size needed with it when the buffer is short; 0 with
// ERROR_ENVVAR_NOT_FOUND when the variable does not exist.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// A null value deletes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);

namespace sim {
// The whole Windows view, sorted by upper-cased name (what a child inherits).
std::vector<std::pair<std::u16string, std::u16string>> EnvironmentView();
}  // namespace sim

}  // namespace w32
