// Text and path helpers on Windows: the conversions are Windows's own (UTF-8 code page), case is
// Windows's ordinal upper-casing, a path is already native, and text files get CR LF.
#include "w32/files.h"
#include "w32/strings.h"

#include <system_error>

#include "win_types.h"

namespace w32 {

namespace {

const wchar_t* Wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

std::u16string Utf8ToUtf16(std::string_view utf8, ::DWORD flags) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) throw std::range_error("invalid UTF-8");
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()),
                        reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8) { return Utf8ToUtf16(utf8, MB_ERR_INVALID_CHARS); }

std::u16string ToUtf16Lenient(std::string_view utf8) { return Utf8ToUtf16(utf8, 0); }

std::string ToUtf8(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, Wide(utf16.data()), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, Wide(utf16.data()), size, out.data(), n, nullptr, nullptr);
  return out;
}

char16_t UpcaseUnit(char16_t c) {
  wchar_t w = static_cast<wchar_t>(c);
  ::CharUpperBuffW(&w, 1);
  return static_cast<char16_t>(w);
}

std::u16string Upcase(std::u16string_view s) {
  std::u16string out(s);
  if (!out.empty()) ::CharUpperBuffW(reinterpret_cast<wchar_t*>(out.data()), static_cast<::DWORD>(out.size()));
  return out;
}

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  const int r = ::CompareStringOrdinal(Wide(a.data()), static_cast<int>(a.size()), Wide(b.data()),
                                       static_cast<int>(b.size()), TRUE);
  return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareIgnoreCase(a, b) == 0;
}

std::filesystem::path NativePath(std::u16string_view windowsPath) {
  return std::filesystem::path(std::wstring(Wide(windowsPath.data()), windowsPath.size()));
}

// Text that is not UTF-8 names no file, as the C++ library's own path conversion refuses it.
std::filesystem::path NativePath(std::string_view windowsPathUtf8) {
  if (windowsPathUtf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, windowsPathUtf8.data(),
                                      static_cast<int>(windowsPathUtf8.size()), nullptr, 0);
  if (n <= 0) throw std::system_error(static_cast<int>(ERROR_NO_UNICODE_TRANSLATION), std::system_category());
  return NativePath(ToUtf16(windowsPathUtf8));
}

// As the C runtime's text mode writes: every LF, a CR before it or not.
std::string TextModeBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace w32
