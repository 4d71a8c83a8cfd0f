// UTF-16 ↔ UTF-8 and BSTR results, through the platform's code-page calls, and native error texts.
#include <stdexcept>
#include <string>

#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/strings.h"

using namespace w32;

namespace paneforge {

std::string WideToUtf8(std::u16string_view text) {
  if (text.empty()) return {};
  const int units = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw std::runtime_error("WideCharToMultiByte() failed with error " + std::to_string(GetLastError()));
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), size, nullptr, nullptr) <= 0)
    throw std::runtime_error("WideCharToMultiByte() failed with error " + std::to_string(GetLastError()));
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  const int bytes = static_cast<int>(text.size());
  // Strict: invalid UTF-8 is an error, never silently replaced.
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
  if (size <= 0) throw std::runtime_error("MultiByteToWideChar() failed with error " + std::to_string(GetLastError()));
  std::u16string out(static_cast<std::size_t>(size), u'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, out.data(), size) <= 0)
    throw std::runtime_error("MultiByteToWideChar() failed with error " + std::to_string(GetLastError()));
  return out;
}

std::u16string Utf8CStringToWide(const char* text) {
  if (!text || !*text) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 1) return {};
  std::u16string out(static_cast<std::size_t>(size), u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size) <= 0) return {};
  out.resize(static_cast<std::size_t>(size - 1));  // drop the terminator
  return out;
}

BSTR Utf8ToBstr(const char* text) {
  if (!text) return nullptr;
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(size - 1));
  if (!out) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out, size) <= 0) {
    SysFreeString(out);
    return nullptr;
  }
  return out;
}


std::string FormatNativeError(DWORD code) {
  if (code == 0) return {};
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  std::string text = (n > 0 && buffer) ? std::string(buffer, n) : std::string();
  if (buffer) LocalFree(buffer);
  return "Native error: " + text + " [" + std::to_string(code) + "]";
}

}  // namespace paneforge
