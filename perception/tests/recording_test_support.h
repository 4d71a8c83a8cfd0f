// Shared steps of the recording tests: reading files whole, Windows paths of test folders and the
// stand-in ffmpeg of a sim root.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace recording_test {

inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Windows form of a native folder: the stand-in maps drive Z: to the host's root.
inline std::string WindowsPath(const std::filesystem::path& native) {
  std::string s = "Z:" + native.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Places a build program (bin/<program>) in the sim root as C:\tools\ffmpeg.exe.
inline void InstallFfmpeg(const std::filesystem::path& simRoot, const char* program = "w32ffmpeg") {
  const std::filesystem::path tools = simRoot / "fs/c/tools";
  std::filesystem::create_directories(tools);
  std::filesystem::create_symlink(
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / program,
      tools / "ffmpeg.exe");
}

}  // namespace recording_test
