// Command lines, starting helper programs (waited for with a time-out, or detached) and process
// image paths.
#include <stdexcept>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/logging.h"
#include "virelith/support/process.h"
#include "virelith/support/text.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sync.h"

using namespace w32;

namespace paneforge {

namespace {

constexpr DWORD kProcessTimeoutMs = 10000;

std::vector<std::string> Concat(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

bool RunProcessWithTimeout(const std::string& program, const std::vector<std::string>& args) {
  const auto [app, commandLine] = BuildCommandLine(Concat(program, args));
  const std::u16string appW = Utf8ToWide(app);
  std::u16string lineW = Utf8ToWide(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(appW.c_str(), lineW.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                      &pi)) {
    vlog::error("Could not start process");
    return false;
  }
  const std::string shown = HashForLog(program);
  vlog::debug("Process successfully run: {}", shown);
  vlog::debug("Waiting for {} to complete for {} ms", shown, kProcessTimeoutMs);

  bool exitedInTime = false;
  const DWORD wait = WaitForSingleObject(pi.hProcess, kProcessTimeoutMs);
  if (wait == WAIT_TIMEOUT) {
    vlog::warn("{} did not exit in {} ms. Terminating", shown, kProcessTimeoutMs);
    if (!TerminateProcess(pi.hProcess, 1)) vlog::error("TerminateProcess failed. Error code: {}", GetLastError());
  } else if (wait == WAIT_FAILED) {
    vlog::error("WaitForSingleObject failed. Error code: {}", GetLastError());
  } else {
    vlog::debug("{} exited within timeout", shown);
    exitedInTime = true;
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  // A child that had to be terminated (or could not be waited for) did not do its work.
  return exitedInTime;
}

bool LaunchDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  const auto [app, commandLine] = BuildCommandLine(Concat(program, args));
  const std::u16string appW = Utf8ToWide(app);
  std::u16string lineW = Utf8ToWide(commandLine);  // CreateProcessW may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(appW.c_str(), lineW.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                      &pi)) {
    vlog::error("Could not start process: {}. Error: {}", HashForLog(program), GetLastError());
    return false;
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  vlog::debug("Process successfully launched: {} {}", HashForLog(program), HashForLog(commandLine));
  return true;
}

std::u16string GetProcessImagePath(std::uint32_t processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) {
    vlog::error("Failed to open process {}. Error: {}", processId, GetLastError());
    return {};
  }
  WCHAR buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  std::u16string path;
  if (QueryFullProcessImageNameW(process, 0, buffer, &size)) {
    path.assign(buffer, size);
  } else {
    vlog::error("Failed to retrieve process path. Error: {}", GetLastError());
  }
  CloseHandle(process);
  return path;
}


namespace {
// Standard argv quoting: the C runtime and CommandLineToArgvW read back exactly `arg`.
void AppendQuotedArgument(std::string& out, const std::string& arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}
}  // namespace

std::pair<std::string, std::string> BuildCommandLine(const std::vector<std::string>& commandAndArgs) {
  if (commandAndArgs.empty()) throw std::runtime_error("No command, no fun");
  const std::string& program = commandAndArgs.front();
  // The program name is read up to the next quote without escapes; a file name never holds one.
  if (program.find('"') != std::string::npos) throw std::runtime_error("Program name contains a quote");
  std::string line = "\"" + program + "\"";
  for (std::size_t i = 1; i < commandAndArgs.size(); ++i) {
    line += ' ';
    AppendQuotedArgument(line, commandAndArgs[i]);
  }
  return {program, line};
}

}  // namespace paneforge
