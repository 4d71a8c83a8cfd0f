// The data folder, Windows path pieces and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paneforge {

// LocalAppDataLow\Quorvane\Virelith, or logs\Quorvane\Virelith (relative) when the known folder
// cannot be obtained. Not created here.
std::u16string GetDataFolder();

// Joins Windows path pieces with a single "\".
std::u16string JoinPath(std::u16string_view base, std::u16string_view rest);

// Whole-file read through the platform's file calls, as the writer's (CR LF read as LF); nothing
// when the file cannot be opened (missing, held open by another program, refused) or read, which
// is logged.
std::optional<std::string> TryReadTextFile(const std::u16string& path);
// The same, empty on failure.
std::string ReadTextFile(const std::u16string& path);
// What a whole-file replacement did: the step that failed, if any, with the system's error code,
// and the temporary files of interrupted writes it removed first.
struct FileReplacement {
  enum class Failure { kNone, kOpen, kWrite, kReplace };
  Failure failure = Failure::kNone;
  std::uint32_t error = 0;
  std::vector<std::u16string> removedStale;
  explicit operator bool() const { return failure == Failure::kNone; }
};

// The one atomic file writer, of the engine, the tools and the perception library: the bytes go
// to a temporary file "<path>.<writer's process id>-<n>.tmp" in the same folder (every write and
// the close checked, flushed to disk), which is then renamed over the old file. On any failure the
// old file stays as it was and the temporary file is removed. Temporary files of the same file
// that a writer no longer running left behind (killed mid-write) are removed first. Logs nothing.
FileReplacement ReplaceFileAtomically(const std::u16string& path, std::string_view bytes);

// The engine's state and backup files through ReplaceFileAtomically, with line breaks as a
// text-mode stream writes them; each failure and each removed temporary file is logged, and the
// result is false on any failure.
bool WriteTextFile(const std::u16string& path, const std::string& content);

}  // namespace paneforge
