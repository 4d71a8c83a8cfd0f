// Starting helper programs, command lines and process image paths.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace paneforge {

// {program, command line}: every element quoted by the standard argv rules, program first. The
// perception library's builder leaves plain arguments bare, as the process library its launcher
// follows does; both read back the same arguments, the texts differ.
// Throws std::runtime_error("No command, no fun") for an empty list.
std::pair<std::string, std::string> BuildCommandLine(const std::vector<std::string>& commandAndArgs);

// Starts the program detached and waits at most 10 s; a child still running then is terminated
// with exit code 1. True only when the child started and exited in time (any exit code).
bool RunProcessWithTimeout(const std::string& program, const std::vector<std::string>& args);
// Starts the program detached without waiting. True when it started.
bool LaunchDetachedProcess(const std::string& program, const std::vector<std::string>& args);

// Full Win32 image path of a process; empty on failure.
std::u16string GetProcessImagePath(std::uint32_t processId);

}  // namespace paneforge
