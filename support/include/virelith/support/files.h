// The data folder, Windows path pieces and whole-file reads and writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// The one writer of the engine's state and backup files: the content goes to a temporary file in
// the same folder (every write and the close checked, flushed to disk), which is then renamed over
// the old file. On any failure the old file stays as it was, the temporary file is removed and the
// result is false. Temporary files of the same file that a writer no longer running left behind
// (killed mid-write) are removed first.
bool WriteTextFile(const std::u16string& path, const std::string& content);

}  // namespace paneforge
