// The window-owning helper program w32painter as a child process of a test: one top-level window
// that paints a known pattern through BeginPaint, steered by command lines. The child ends with
// this object on every way out.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "w32/types.h"

extern char** environ;

namespace testsupport {

class PainterProcess {
 public:
  // A window of width × height at 100, 100, painted with the pattern of `seed`; waits (guard
  // 20 s) until it is shown and painted.
  PainterProcess(int width, int height, int seed = 0) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string path = Program().string();
    const std::string w = std::to_string(width), h = std::to_string(height), s = std::to_string(seed);
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(w.c_str()),
                            const_cast<char*>(h.c_str()), const_cast<char*>(s.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (rc != 0) {
      pid_ = 0;
      throw std::runtime_error("cannot start " + path);
    }
    auto first = ReadLine(std::chrono::seconds(20));
    if (!first || first->rfind("hwnd ", 0) != 0) throw std::runtime_error("w32painter did not show its window");
    hwnd_ = reinterpret_cast<w32::HWND>(static_cast<std::uintptr_t>(std::stoull(first->substr(5))));
  }
  ~PainterProcess() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PainterProcess(const PainterProcess&) = delete;
  PainterProcess& operator=(const PainterProcess&) = delete;

  // Kills the child as a crash or `kill -9` would, without a word to the window layer.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  w32::HWND hwnd() const { return hwnd_; }
  pid_t pid() const { return pid_; }

  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(toChild_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // A command and its "ok" (guard 20 s).
  bool Command(const std::string& line) {
    if (!Send(line)) return false;
    auto reply = ReadLine(std::chrono::seconds(20));
    return reply && *reply == "ok";
  }
  // The next line the child printed, or nullopt when none came within `wait`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // w32painter is built into the build's bin folder, beside the test folders.
  static std::filesystem::path Program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "w32painter";
  }

 private:
  pid_t pid_ = 0;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  w32::HWND hwnd_ = nullptr;
};

}  // namespace testsupport
