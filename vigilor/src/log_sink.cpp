#include "log_sink.h"

#include <chrono>
#include <thread>

#include <spdlog/common.h>

#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/sync.h"

using namespace w32;

namespace vigilor {

RotatingLogSink::RotatingLogSink(std::u16string base, std::size_t maxBytes, std::size_t maxFiles)
    : base_(std::move(base)), maxBytes_(maxBytes), maxFiles_(maxFiles), file_(INVALID_HANDLE_VALUE) {
  Open(false);
  size_ = FileSize();
}

RotatingLogSink::~RotatingLogSink() { Close(); }

std::u16string RotatingLogSink::NameOf(std::size_t index) const {
  if (index == 0) return base_;
  const auto dot = base_.rfind(u'.');
  const auto slash = base_.find_last_of(u"\\/");
  const bool hasExtension = dot != std::u16string::npos && dot != 0 && (slash == std::u16string::npos || dot > slash + 1);
  const std::u16string stem = hasExtension ? base_.substr(0, dot) : base_;
  const std::u16string extension = hasExtension ? base_.substr(dot) : std::u16string();
  return stem + u"." + paneforge::Utf8ToWide(std::to_string(index)) + extension;
}

void RotatingLogSink::Open(bool truncate) {
  Close();
  // The link itself is opened, never its target: what is written through such a handle reaches
  // no other file.
  const auto open = [&] {
    return CreateFileW(base_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, truncate ? CREATE_ALWAYS : OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  file_ = open();
  if (file_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PATH_NOT_FOUND) return;
  // Missing folders on the way are made, as the file sink always did.
  for (auto at = base_.find_first_of(u"\\/", 3); at != std::u16string::npos; at = base_.find_first_of(u"\\/", at + 1))
    CreateDirectoryW(base_.substr(0, at).c_str(), nullptr);
  file_ = open();
}

void RotatingLogSink::Close() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

std::size_t RotatingLogSink::FileSize() const {
  LARGE_INTEGER size{};
  if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &size) || size.QuadPart < 0) return 0;
  return static_cast<std::size_t>(size.QuadPart);
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::size_t next = size_ + formatted.size();
  // Rotated only when the file really holds something (a full disk writes nothing).
  if (next > maxBytes_ && FileSize() > 0) {
    Rotate();
    next = formatted.size();
  }
  if (file_ != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file_, formatted.data(), static_cast<DWORD>(formatted.size()), &written, nullptr);
  }
  size_ = next;
}

// vigilor.log → vigilor.1.log → … → vigilor.<maxFiles>.log, the oldest replaced. Renaming moves a
// link itself, so none is followed here either.
void RotatingLogSink::Rotate() {
  Close();
  for (std::size_t i = maxFiles_; i > 0; --i) {
    const std::u16string from = NameOf(i - 1);
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    const std::u16string to = NameOf(i);
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) continue;
    // A second try after a short pause, as a scanner may hold the file for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) continue;
    // The current file is emptied anyway, so it never grows past its limit.
    Open(true);
    size_ = 0;
    throw spdlog::spdlog_ex("rotating_file_sink: failed renaming " + paneforge::WideToUtf8(from) + " to " +
                            paneforge::WideToUtf8(to));
  }
  Open(true);
}

}  // namespace vigilor
