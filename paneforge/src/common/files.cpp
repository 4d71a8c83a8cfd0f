// The data folder and whole-file reads and writes.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"
#include "w32/files.h"
#include "w32/knownfolders.h"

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

bool WriteTextFile(const std::u16string& path, const std::string& content) {
  try {
    std::ofstream out(std::filesystem::path(NativePath(path)), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      spdlog::error("Error opening file: {}", HashForLog(WideToUtf8(path)));
      return false;
    }
    out.exceptions(std::ios::badbit | std::ios::failbit);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    spdlog::info("Content written to file: {}", HashForLog(WideToUtf8(path)));
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Exception occurred while writing to the file: {}", e.what());
    return false;
  }
}

}  // namespace paneforge
