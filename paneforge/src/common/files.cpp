// The data folder and whole-file reads and writes.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/knownfolders.h"
#include "w32/process.h"
#include "w32/sync.h"

using namespace w32;

namespace paneforge {

std::u16string GetDataFolder() {
  LPWSTR known = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &known);
  std::u16string base = (SUCCEEDED(hr) && known) ? std::u16string(known) : std::u16string(u"logs");
  CoTaskMemFree(known);
  return JoinPath(JoinPath(base, u"Quorvane"), u"Virelith");
}

std::string ReadTextFile(const std::u16string& path) {
  std::string content;
  try {
    std::ifstream in(std::filesystem::path(NativePath(path)), std::ios::in | std::ios::binary);
    if (!in.is_open()) {
      spdlog::error("Error opening file: {}", HashForLog(WideToUtf8(path)));
      return {};
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string raw = buffer.str();
    // Text-mode reading on Windows turns CR LF into LF.
    content.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      content += raw[i];
    }
    spdlog::info("Successfully read from file: {}", HashForLog(WideToUtf8(path)));
  } catch (const std::exception& e) {
    spdlog::error("Exception occurred while reading from the file: {}", e.what());
  } catch (...) {
    spdlog::error("Some throwable was thrown");
  }
  return content;
}

namespace {

// A name of its own for every write, so two writers of one file never share a temporary file.
std::u16string TemporaryPathFor(const std::u16string& path) {
  static std::atomic<std::uint64_t> sequence{0};
  return path + u"." + Utf8ToWide(std::to_string(GetCurrentProcessId())) + u"-" +
         Utf8ToWide(std::to_string(++sequence)) + u".tmp";
}

// Puts the whole content into an open file, flushed to disk.
bool WriteAndFlush(HANDLE file, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += written;
  }
  return FlushFileBuffers(file) != FALSE;
}

}  // namespace

bool WriteTextFile(const std::u16string& path, const std::string& content) {
  const std::string shown = HashForLog(WideToUtf8(path));
  const std::u16string temp = TemporaryPathFor(path);
  // Shared for deletion only, so a temporary file whose close failed can still be removed.
  HANDLE file =
      CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    spdlog::error("Error opening file: {}", shown);
    return false;
  }
  // Line breaks as a text-mode stream writes them (CR LF on Windows).
  bool ok = WriteAndFlush(file, TextModeBytes(content));
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(file) && ok) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    spdlog::error("Error writing file: {} (error {})", shown, error);
    DeleteFileW(temp.c_str());
    return false;
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    spdlog::error("Error replacing file: {} (error {})", shown, GetLastError());
    DeleteFileW(temp.c_str());
    return false;
  }
  spdlog::info("Content written to file: {}", shown);
  return true;
}

}  // namespace paneforge
