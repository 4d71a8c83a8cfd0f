// Known folders (per token user) and the temporary folder.
#pragma once

#include "w32/com.h"  // CoTaskMemAlloc / CoTaskMemFree
#include "w32/types.h"

namespace w32 {

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = GuidFromString("{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}");
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = GuidFromString("{A520A1A4-1780-4FF6-BD18-167343C5AF16}");
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = GuidFromString("{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = GuidFromString("{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles = GuidFromString("{905E63B6-C1BF-494E-B29C-65B732D3D21A}");

inline constexpr DWORD KF_FLAG_DEFAULT = 0x00000000;
inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;
inline constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000;

// *ppszPath is allocated with CoTaskMemAlloc (free it with CoTaskMemFree, also on failure, when it is
// non-null). Paths are those of the token user (hToken NULL: the current process's).
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, LPWSTR* ppszPath);

// The user's temporary folder with a trailing backslash (TMP, TEMP, else the profile's
// AppData\Local\Temp\). Returns the length without the NUL, or the size needed with it.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

}  // namespace w32
