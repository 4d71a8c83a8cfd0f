// The environment block of a token's user, as CreateProcessAsUserW takes it.
#pragma once

#include "w32/types.h"

namespace w32 {

// A UTF-16 block ("NAME=value" entries, sorted by upper-cased name, ended by an empty one) with the
// machine's variables and the token user's profile variables (USERNAME, USERPROFILE, APPDATA,
// LOCALAPPDATA, TEMP, TMP, HOMEDRIVE, HOMEPATH); with bInherit the calling process's variables
// first. Free it with DestroyEnvironmentBlock. An invalid token gives ERROR_INVALID_HANDLE.
BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment);

}  // namespace w32
