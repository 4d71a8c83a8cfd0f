// Text: code-page conversion (the process code page is UTF-8), case-insensitive comparison, BSTR
// and HSTRING, and the UTF-8 ↔ UTF-16 helpers the system uses.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "w32/types.h"

namespace w32 {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

UINT GetACP();  // 65001

// CP_ACP, CP_THREAD_ACP and CP_UTF8 are UTF-8. Without MB_ERR_INVALID_CHARS invalid input becomes
// U+FFFD; with it the call fails with ERROR_NO_UNICODE_TRANSLATION. Sizes count code units; -1 takes
// a NUL-terminated input and counts the NUL.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);

// Ordinal comparisons that upper-case each UTF-16 unit; -1, 0 or 1.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int lstrcmpiA(LPCSTR a, LPCSTR b);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrlenW(LPCWSTR s);
int lstrlenA(LPCSTR s);

inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;
// Counts of -1 take NUL-terminated strings. 0 with ERROR_INVALID_PARAMETER on bad arguments.
int CompareStringOrdinal(LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2, int cchCount2, BOOL bIgnoreCase);

// The upper-case form of one UTF-16 unit (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
char16_t UpcaseUnit(char16_t c);
std::u16string Upcase(std::u16string_view s);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);  // -1, 0, 1

// BSTR: a char16_t* just past a 4-byte byte-length prefix, NUL-terminated, allocated with malloc.
using OLECHAR = char16_t;
BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
UINT SysStringLen(BSTR b);
UINT SysStringByteLen(BSTR b);
void SysFreeString(BSTR b);

// HSTRING for the WinRT-style calls; the empty string is the null HSTRING.
struct HSTRING__;
using HSTRING = HSTRING__*;
HRESULT WindowsCreateString(LPCWSTR sourceString, UINT32 length, HSTRING* string);
HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString);
HRESULT WindowsDeleteString(HSTRING string);
LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length);
UINT32 WindowsGetStringLen(HSTRING string);

// UTF-8 → UTF-16, strict: throws std::range_error on invalid UTF-8.
std::u16string ToUtf16(std::string_view utf8);
// UTF-8 → UTF-16, lenient: invalid sequences become U+FFFD.
std::u16string ToUtf16Lenient(std::string_view utf8);
// UTF-16 → UTF-8, lenient: lone surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view utf16);

}  // namespace w32
