#include "utils/file_utils/file_writer.h"

#include <algorithm>
#include <stdexcept>

#include "utils/process_utils/process_wrapper.h"
#include "virelith/support/files.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/strings.h"
#include "w32/sync.h"

using namespace w32;

namespace Ombrivance::Utils {

namespace {

bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Hands every byte to the system; a write that takes nothing counts as failed.
bool WriteAll(HANDLE file, const void* data, std::size_t size, DWORD& error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(file, p, chunk, &put, nullptr)) {
      error = GetLastError();
      return false;
    }
    if (put == 0) {
      error = ERROR_WRITE_FAULT;
      return false;
    }
    p += put;
    size -= put;
  }
  return true;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsFolder(const std::u16string& wide) {
  const DWORD a = GetFileAttributesW(wide.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool WidePathOf(const std::string& path, std::u16string& wide) {
  try {
    wide = ToUtf16(path);
    return !wide.empty();
  } catch (const std::range_error&) {
    wide.clear();
    return false;
  }
}

bool CreateFolders(const std::string& folder) {
  std::u16string wide;
  if (!WidePathOf(folder, wide)) return false;
  while (!wide.empty() && IsSeparator(wide.back()) && wide.size() > 1) wide.pop_back();
  if (IsFolder(wide)) return true;
  // Each ancestor in turn, from the first component after a drive or a root.
  for (std::size_t i = 1; i <= wide.size(); ++i) {
    if (i < wide.size() && !IsSeparator(wide[i])) continue;
    const std::u16string prefix = wide.substr(0, i);
    if (prefix.back() == u':' || IsSeparator(prefix.back())) continue;
    // An ancestor that exists already answers ERROR_ALREADY_EXISTS; the last check decides.
    CreateDirectoryW(prefix.c_str(), nullptr);
  }
  return IsFolder(wide);
}

std::string FileErrorText(std::uint32_t error) { return ErrorText(error); }

WriteOutcome WriteFileAtomically(const std::string& path, std::string_view content) {
  WriteOutcome outcome;
  std::u16string target;
  if (!WidePathOf(path, target)) {
    outcome.error = ERROR_INVALID_NAME;
    return outcome;
  }
  const paneforge::FileReplacement replaced = paneforge::ReplaceFileAtomically(target, content);
  outcome.written = static_cast<bool>(replaced);
  outcome.opened = replaced.failure != paneforge::FileReplacement::Failure::kOpen;
  outcome.error = replaced.error;
  return outcome;
}

StreamFile::~StreamFile() { Close(); }

void StreamFile::Fail(std::uint32_t error) {
  if (!failed_) error_ = error;
  failed_ = true;
}

bool StreamFile::Open(const std::string& path) {
  Close();
  failed_ = false;
  error_ = 0;
  std::u16string wide;
  if (!WidePathOf(path, wide)) {
    Fail(ERROR_INVALID_NAME);
    return false;
  }
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsValid(file)) {
    Fail(GetLastError());
    return false;
  }
  handle_ = file;
  return true;
}

bool StreamFile::Write(const void* data, std::size_t size) {
  if (failed_ || !handle_) return false;
  DWORD code = 0;
  if (!WriteAll(handle_, data, size, code)) {
    Fail(code);
    return false;
  }
  return true;
}

bool StreamFile::Close() {
  if (handle_) {
    if (!CloseHandle(handle_)) Fail(GetLastError());
    handle_ = nullptr;
  }
  return !failed_;
}

}  // namespace Ombrivance::Utils
