// The one writer of the library's files. Paths are the library's narrow texts (the system code
// page), turned into the platform's wide form in one place. Every write and the close are checked:
// a failed write never reports success. Documents and state are written whole into a temporary
// file beside the target and renamed over it, so a failure leaves the old file as it was;
// recordings are streamed into their file as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Ombrivance::Utils {

// The platform's wide form of a library path; nothing when the text is not valid in the code page.
bool WidePathOf(const std::string& path, std::u16string& wide);

// Creates a folder and its missing ancestors; true when the folder exists afterwards.
bool CreateFolders(const std::string& folder);

// What a whole-document write did: `opened` tells a file that could not be made at all (a missing
// folder, no access) from one that failed later (a full disk); `error` is the system's code.
struct WriteOutcome {
  bool written = false;
  bool opened = false;
  std::uint32_t error = 0;
  explicit operator bool() const { return written; }
};

// Writes a whole document through the shared atomic writer (ReplaceFileAtomically of
// virelith/support/files.h): a temporary file in the target's folder, every write and the close
// checked, flushed to disk, then renamed over the target. On any failure the old file stays as it
// was and the temporary file is removed; the temporary files of the target that writers no longer
// running left behind are removed first.
WriteOutcome WriteFileAtomically(const std::string& path, std::string_view content);

// The system's text for a file error, for log lines.
std::string FileErrorText(std::uint32_t error);

// A file written as a stream: created or emptied by Open, each Write handed to the system at once
// (nothing is kept back in the process, so a killed process loses only the write under way). The
// first failure ends the stream: later writes are refused and Close reports it.
class StreamFile {
 public:
  StreamFile() = default;
  ~StreamFile();
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  // Creates or truncates the file (its folder must exist); false with Error() set when it can't.
  bool Open(const std::string& path);
  // Writes every byte or fails; false once any write of this file failed.
  bool Write(const void* data, std::size_t size);
  // Closes the file; true when every write and the close succeeded. A second call answers the same.
  bool Close();

  bool IsOpen() const { return handle_ != nullptr; }
  bool Failed() const { return failed_; }
  // The first failure's system error code; 0 while nothing failed.
  std::uint32_t Error() const { return error_; }

 private:
  void Fail(std::uint32_t error);

  void* handle_ = nullptr;
  bool failed_ = false;
  std::uint32_t error_ = 0;
};

}  // namespace Ombrivance::Utils
