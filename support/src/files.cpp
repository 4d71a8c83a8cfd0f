// The data folder, Windows path pieces and whole-file reads and writes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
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

namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

std::optional<std::string> TryReadTextFile(const std::u16string& path) {
  const std::string shown = HashForLog(WideToUtf8(path));
  try {
    // Shared as a stream opens it, and for deletion, so the writer's rename over it still works.
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      vlog::error("Error opening file: {}", shown);
      return std::nullopt;
    }
    std::string raw;
    char buffer[64 * 1024];
    DWORD read = 0;
    bool ok = true;
    while ((ok = ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) != FALSE) && read > 0)
      raw.append(buffer, read);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok) {
      vlog::error("Error reading file: {} (error {})", shown, error);
      return std::nullopt;
    }
    // Text-mode reading on Windows turns CR LF into LF.
    std::string content;
    content.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      content += raw[i];
    }
    vlog::info("Successfully read from file: {}", shown);
    return content;
  } catch (const std::exception& e) {
    vlog::error("Exception occurred while reading from the file: {}", e.what());
  } catch (...) {
    vlog::error("Some throwable was thrown");
  }
  return std::nullopt;
}

std::string ReadTextFile(const std::u16string& path) { return TryReadTextFile(path).value_or(std::string()); }

namespace {

// A name of its own for every write, so two writers of one file never share a temporary file:
// "<file>.<writer's process id>-<n>.tmp".
std::u16string TemporaryPathFor(const std::u16string& path) {
  static std::atomic<std::uint64_t> sequence{0};
  return path + u"." + Utf8ToWide(std::to_string(GetCurrentProcessId())) + u"-" +
         Utf8ToWide(std::to_string(++sequence)) + u".tmp";
}

bool AllDigits(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

// The writer's process id of a temporary file name of `name`, or nothing for any other name.
std::optional<DWORD> WriterOfTemporaryFile(std::u16string_view candidate, std::u16string_view name) {
  constexpr std::u16string_view kSuffix = u".tmp";
  if (candidate.size() < name.size() + 1 + kSuffix.size()) return std::nullopt;
  if (!EqualsIgnoringAsciiCase(candidate.substr(0, name.size()), name) || candidate[name.size()] != u'.' ||
      !EqualsIgnoringAsciiCase(candidate.substr(candidate.size() - kSuffix.size()), kSuffix))
    return std::nullopt;
  const std::u16string_view middle =
      candidate.substr(name.size() + 1, candidate.size() - name.size() - 1 - kSuffix.size());
  const std::size_t dash = middle.find(u'-');
  if (dash == std::u16string_view::npos || !AllDigits(middle.substr(0, dash)) || !AllDigits(middle.substr(dash + 1)) ||
      dash > 10)
    return std::nullopt;
  const std::uint64_t pid = std::stoull(WideToUtf8(middle.substr(0, dash)));
  if (pid > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<DWORD>(pid);
}

// Whether a process may still be writing: one that cannot be asked (another user's) counts as running.
bool ProcessMayRun(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// Temporary files of `path` whose writer no longer runs: a write cut short (the process killed)
// leaves one each time. This process's own and those of running writers stay, as one of them may
// be in the middle of its write.
std::vector<std::u16string> RemoveStaleTemporaryFiles(const std::u16string& path) {
  std::vector<std::u16string> removed;
  const std::size_t slash = path.find_last_of(u"\\/");
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
  const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((path + u".*.tmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return removed;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::u16string candidate(found.cFileName);
    const std::optional<DWORD> writer = WriterOfTemporaryFile(candidate, name);
    if (!writer || *writer == GetCurrentProcessId() || ProcessMayRun(*writer)) continue;
    std::u16string stale = folder + candidate;
    if (DeleteFileW(stale.c_str())) removed.push_back(std::move(stale));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return removed;
}

// Puts the whole content into an open file, flushed to disk.
bool WriteAndFlush(HANDLE file, std::string_view content) {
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

FileReplacement ReplaceFileAtomically(const std::u16string& path, std::string_view bytes) {
  FileReplacement result;
  result.removedStale = RemoveStaleTemporaryFiles(path);
  const std::u16string temp = TemporaryPathFor(path);
  // Shared for deletion only, so a temporary file whose close failed can still be removed.
  HANDLE file =
      CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    result.failure = FileReplacement::Failure::kOpen;
    result.error = GetLastError();
    return result;
  }
  bool ok = WriteAndFlush(file, bytes);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(file) && ok) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    result.failure = FileReplacement::Failure::kWrite;
    result.error = error;
    return result;
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    result.failure = FileReplacement::Failure::kReplace;
    result.error = GetLastError();
    DeleteFileW(temp.c_str());
    return result;
  }
  return result;
}

bool WriteTextFile(const std::u16string& path, const std::string& content) {
  const std::string shown = HashForLog(WideToUtf8(path));
  // Line breaks as a text-mode stream writes them (CR LF on Windows).
  const FileReplacement result = ReplaceFileAtomically(path, TextModeBytes(content));
  for (const auto& stale : result.removedStale)
    vlog::info("Removed the temporary file of an interrupted write: {}", HashForLog(WideToUtf8(stale)));
  switch (result.failure) {
    case FileReplacement::Failure::kNone:
      vlog::info("Content written to file: {}", shown);
      return true;
    case FileReplacement::Failure::kOpen:
      vlog::error("Error opening file: {}", shown);
      return false;
    case FileReplacement::Failure::kWrite:
      vlog::error("Error writing file: {} (error {})", shown, result.error);
      return false;
    case FileReplacement::Failure::kReplace:
      vlog::error("Error replacing file: {} (error {})", shown, result.error);
      return false;
  }
  return false;
}

std::u16string JoinPath(std::u16string_view base, std::u16string_view rest) {
  std::u16string out(base);
  while (!out.empty() && (out.back() == u'\\' || out.back() == u'/')) out.pop_back();
  while (!rest.empty() && (rest.front() == u'\\' || rest.front() == u'/')) rest.remove_prefix(1);
  if (out.empty()) return std::u16string(rest);
  if (rest.empty()) return out;
  out += u'\\';
  out += rest;
  return out;
}

}  // namespace paneforge
