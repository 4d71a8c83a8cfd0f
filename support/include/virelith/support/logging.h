// The plug-in's one file logger ("RUR", spdlog's default logger) and the privacy hashing of
// texts that might identify the user.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace paneforge {

// Creates the logger `loggerName` writing `fileName` (relative to the data folder, "\"-separated,
// folders created as needed) behind a 5 s duplicate filter, makes it spdlog's default logger
// (replacing a previous default) and logs its start lines.
void InitializeLogger(const std::string& fileName, const std::string& loggerName, bool truncate);

// Level debug, flush on debug, registry-wide flush every 3 s.
void SetLogLevels(const std::shared_ptr<spdlog::logger>& logger);

// Moves the log file into `destinationFolder` (relative to the data folder, created first) and
// goes on logging there, appending. A failed move is logged into the new file. The same logger
// stays the default throughout; a line logged on another thread meanwhile waits for the move and
// lands in the old file or the new one.
void MoveLogFile(const std::string& fileName, const std::u16string& destinationFolder);

// Flushes and drops the plug-in's reference (the library's default logger stays registered).
void ShutdownLogger();

// The logger the plug-in holds (null before InitializeLogger and after ShutdownLogger).
std::shared_ptr<spdlog::logger> PluginLogger();

void LogError(const char* text);

// The plain-text-log switch: false until the engine's second phase copies `plainTextLogs`.
void SetPlainTextLogs(bool on);
bool PlainTextLogs();

// "HASHED:0x" + the 64-bit FNV-1a of the bytes as 16 lower-case hex digits; the text itself when
// plain-text logs are on or the text is empty.
std::string HashForLog(std::string_view text);

}  // namespace paneforge
