#include "w32/strings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "w32/errors.h"
#include "w32/sim/inject.h"

namespace w32 {

namespace detail {
std::atomic<std::int64_t> g_liveBstrs{0};
std::atomic<std::int64_t> g_liveHstrings{0};
}  // namespace detail

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; an invalid one consumes its maximal valid prefix (at least 1 byte).
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i) {
  unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kInvalid;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= n) {
      i = j;
      return kInvalid;
    }
    unsigned char b = s[j];
    if (b < lo || b > hi) {
      i = j;
      return kInvalid;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Converts; returns false on the first invalid sequence when strict.
bool Utf8To16(const unsigned char* s, std::size_t n, bool strict, std::u16string& out) {
  out.clear();
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    char32_t cp = DecodeUtf8(s, n, i);
    if (cp == kInvalid) {
      if (strict) return false;
      out += u'\uFFFD';
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return true;
}

void Append8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool Utf16To8(const char16_t* s, std::size_t n, bool strict, std::string& out) {
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      c = 0xFFFD;
    }
    Append8(out, c);
  }
  return true;
}

bool Utf8CodePage(UINT cp) { return cp == CP_ACP || cp == CP_THREAD_ACP || cp == CP_UTF8; }

struct HStringRep {
  UINT32 length;
  char16_t text[1];  // length + 1 units, NUL-terminated
};

}  // namespace

UINT GetACP() { return CP_UTF8; }

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  if (!Utf8CodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~MB_ERR_INVALID_CHARS) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  std::u16string w;
  if (!Utf8To16(reinterpret_cast<const unsigned char*>(lpMultiByteStr), n, (dwFlags & MB_ERR_INVALID_CHARS) != 0, w)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (cchWideChar == 0) return static_cast<int>(w.size());
  if (w.size() > static_cast<std::size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpWideCharStr, w.data(), w.size() * sizeof(char16_t));
  return static_cast<int>(w.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
  if (!Utf8CodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) || lpDefaultChar || lpUsedDefaultChar) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~WC_ERR_INVALID_CHARS) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::size_t n = cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1
                                    : static_cast<std::size_t>(cchWideChar);
  std::string s;
  if (!Utf16To8(lpWideCharStr, n, (dwFlags & WC_ERR_INVALID_CHARS) != 0, s)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (cbMultiByte == 0) return static_cast<int>(s.size());
  if (s.size() > static_cast<std::size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, s.data(), s.size());
  return static_cast<int>(s.size());
}

char16_t UpcaseUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower, except the ranges paired the other way.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (oddUpper) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

std::u16string Upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = UpcaseUnit(c);
  return out;
}

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = UpcaseUnit(a[i]), y = UpcaseUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareIgnoreCase(a, b) == 0;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  return CompareIgnoreCase(a ? std::u16string_view(a) : std::u16string_view(),
                           b ? std::u16string_view(b) : std::u16string_view());
}

int lstrcmpiA(LPCSTR a, LPCSTR b) {
  std::u16string wa, wb;
  if (a) Utf8To16(reinterpret_cast<const unsigned char*>(a), std::strlen(a), false, wa);
  if (b) Utf8To16(reinterpret_cast<const unsigned char*>(b), std::strlen(b), false, wb);
  return CompareIgnoreCase(wa, wb);
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  std::u16string_view x = a ? a : u"", y = b ? b : u"";
  int r = x.compare(y);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(std::char_traits<char16_t>::length(s)) : 0; }
int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

int CompareStringOrdinal(LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2, int cchCount2, BOOL bIgnoreCase) {
  if (!lpString1 || !lpString2 || cchCount1 < -1 || cchCount2 < -1 || (bIgnoreCase != FALSE && bIgnoreCase != TRUE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view a = cchCount1 == -1 ? std::u16string_view(lpString1)
                                          : std::u16string_view(lpString1, static_cast<std::size_t>(cchCount1));
  std::u16string_view b = cchCount2 == -1 ? std::u16string_view(lpString2)
                                          : std::u16string_view(lpString2, static_cast<std::size_t>(cchCount2));
  int r;
  if (bIgnoreCase) {
    r = CompareIgnoreCase(a, b);
  } else {
    int c = a.compare(b);
    r = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return r < 0 ? CSTR_LESS_THAN : (r > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL);
}

// --- BSTR -----------------------------------------------------------------------------------------

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui > 0x7FFFFFF0u / 2) return nullptr;
  auto* mem = static_cast<unsigned char*>(std::malloc(4 + (static_cast<std::size_t>(ui) + 1) * sizeof(OLECHAR)));
  if (!mem) return nullptr;
  std::uint32_t bytes = ui * 2;
  std::memcpy(mem, &bytes, 4);
  auto* text = reinterpret_cast<OLECHAR*>(mem + 4);
  if (strIn) {
    std::memcpy(text, strIn, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
  } else {
    std::memset(text, 0, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
  }
  text[ui] = 0;
  ++detail::g_liveBstrs;
  return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(std::char_traits<char16_t>::length(psz)));
}

UINT SysStringByteLen(BSTR b) {
  if (!b) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(b) - 4, 4);
  return bytes;
}

UINT SysStringLen(BSTR b) { return SysStringByteLen(b) / 2; }

void SysFreeString(BSTR b) {
  if (!b) return;
  --detail::g_liveBstrs;
  std::free(reinterpret_cast<unsigned char*>(b) - 4);
}

// --- HSTRING --------------------------------------------------------------------------------------

HRESULT WindowsCreateString(LPCWSTR sourceString, UINT32 length, HSTRING* string) {
  if (!string) return E_INVALIDARG;
  *string = nullptr;
  if (length == 0) return S_OK;
  if (!sourceString) return E_POINTER;
  if (length > 0x7FFFFFF0u / 2) return E_OUTOFMEMORY;
  auto* rep = static_cast<HStringRep*>(std::malloc(sizeof(HStringRep) + static_cast<std::size_t>(length) * 2));
  if (!rep) return E_OUTOFMEMORY;
  rep->length = length;
  std::memcpy(rep->text, sourceString, static_cast<std::size_t>(length) * 2);
  rep->text[length] = 0;
  ++detail::g_liveHstrings;
  *string = reinterpret_cast<HSTRING>(rep);
  return S_OK;
}

HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString) {
  if (!newString) return E_INVALIDARG;
  if (!string) {
    *newString = nullptr;
    return S_OK;
  }
  auto* rep = reinterpret_cast<HStringRep*>(string);
  return WindowsCreateString(rep->text, rep->length, newString);
}

HRESULT WindowsDeleteString(HSTRING string) {
  if (!string) return S_OK;
  --detail::g_liveHstrings;
  std::free(reinterpret_cast<HStringRep*>(string));
  return S_OK;
}

LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
  if (!string) {
    if (length) *length = 0;
    return u"";
  }
  auto* rep = reinterpret_cast<HStringRep*>(string);
  if (length) *length = rep->length;
  return rep->text;
}

UINT32 WindowsGetStringLen(HSTRING string) { return string ? reinterpret_cast<HStringRep*>(string)->length : 0; }

// --- helpers --------------------------------------------------------------------------------------

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  if (!Utf8To16(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), true, out))
    throw std::range_error("MultiByteToWideChar() failed with error 1113");
  return out;
}

std::u16string ToUtf16Lenient(std::string_view utf8) {
  std::u16string out;
  Utf8To16(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), false, out);
  return out;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  Utf16To8(utf16.data(), utf16.size(), false, out);
  return out;
}

}  // namespace w32
