// A client in a child process of the test, for what only a process's end shows (an exit while the
// library runs): its standard error goes to a file the test reads afterwards, and a real-time guard
// kills a child that never ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// What a client child left: the descriptor of the file its standard error went to and its pid
// (negative when either could not be made), whether it ended within the guard, its exit status,
// when the test saw it end and what it wrote.
struct ClientRun {
  int out = -1;
  pid_t child = -1;
  bool ended = false;
  int status = 0;
  std::chrono::steady_clock::time_point endedAt{};
  std::string text;
};

// Runs `client` in a child whose standard error goes to a file, waiting for it at most
// `guardSeconds` of real time (then it is killed).
template <class F>
ClientRun RunClient(F&& client, int guardSeconds) {
  ClientRun run;
  char path[] = "/tmp/vl_client_childXXXXXX";
  run.out = mkstemp(path);
  if (run.out < 0) return run;
  std::fflush(nullptr);
  run.child = fork();
  if (run.child == 0) {
    dup2(run.out, 2);
    client();
  }
  close(run.out);
  if (run.child > 0) {
    for (int i = 0; i < guardSeconds * 1000 && !run.ended; ++i) {
      run.ended = waitpid(run.child, &run.status, WNOHANG) == run.child;
      if (!run.ended) usleep(1'000);
    }
    run.endedAt = std::chrono::steady_clock::now();
    if (!run.ended) {
      kill(run.child, SIGKILL);
      waitpid(run.child, &run.status, 0);
    }
  }
  std::ifstream in(path);
  run.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(path);
  return run;
}

// Runs the program `argv` names (its path first) as a client child; exit code 127 when it could
// not be started.
inline ClientRun RunProgram(std::vector<std::string> argv, int guardSeconds) {
  return RunClient(
      [&] {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
      },
      guardSeconds);
}

// The sanitizers' reports and the last log lines, when it went wrong.
inline std::string Findings(const std::string& text) {
  const auto report = std::min({text.find("==ERROR"), text.find("runtime error"), text.find("WARNING: ThreadSanitizer")});
  const std::size_t from = report != std::string::npos ? report : text.size() > 4000 ? text.size() - 4000 : 0;
  return text.substr(from, 12000);
}

// What an exit row's client passes to exit: not 23, LeakSanitizer's own.
inline constexpr int kClientExitCode = 37;

// Where a client's exit code sits: a global made at the program's start (destroyed after all made
// later), or an atexit handler registered before or after the client's first call of the library.
enum class ExitPlace { Global, AtexitBefore, AtexitAfter };
inline constexpr ExitPlace kExitPlaces[] = {ExitPlace::Global, ExitPlace::AtexitBefore, ExitPlace::AtexitAfter};
// "a global made before <firstCall>" and the like.
inline std::string Name(ExitPlace place, const std::string& firstCall) {
  return place == ExitPlace::Global         ? "a global made before " + firstCall
         : place == ExitPlace::AtexitBefore ? "an atexit registered before " + firstCall
                                            : "an atexit registered after " + firstCall;
}

// Whether a sanitizer reported anything in what the child wrote.
inline bool SanitizerReported(const std::string& text) {
  return text.find("==ERROR") != std::string::npos || text.find("runtime error") != std::string::npos ||
         text.find("WARNING: ThreadSanitizer") != std::string::npos;
}

// In the child: waits (120 s of real time at most) until `done` holds, and gives up with `code`
// otherwise.
template <class F>
void AwaitOrQuit(F&& done, int code) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return;
    usleep(10'000);
  }
  std::_Exit(code);
}

// In the child: marks on standard error the moment it calls exit, on the clock the test reads.
inline void MarkExit() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::fprintf(stderr, "\nexit called at %lld\n", static_cast<long long>(ns));
  std::fflush(stderr);
}

// The time from the child's mark to its end as the test saw it; negative without a mark.
inline double ExitSeconds(const ClientRun& run) {
  const auto at = run.text.rfind("exit called at ");
  if (at == std::string::npos) return -1;
  const long long ns = std::atoll(run.text.c_str() + at + 15);
  return std::chrono::duration<double>(run.endedAt.time_since_epoch() - std::chrono::nanoseconds(ns)).count();
}

// One row's child that calls exit(code) and marks its exit (MarkExit): it ended by itself with that
// code, wrote each of `marks`, no sanitizer reported anything, and its exit took less than 15 s.
// Whether all of that held; the exit's seconds go to `seconds`.
inline bool ExpectExitedWith(const ClientRun& run, int code, std::initializer_list<const char*> marks,
                             const std::string& row, double& seconds) {
  const std::string what = row + "\n" + Findings(run.text);
  const bool ended = run.ended && WIFEXITED(run.status);
  EXPECT_TRUE(ended) << (run.ended ? "signal " + std::to_string(WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0)
                                   : std::string("the client never finished its exit"))
                     << ": " << what;
  const bool coded = ended && WEXITSTATUS(run.status) == code;
  EXPECT_EQ(WEXITSTATUS(run.status), code) << what;
  bool marked = true;
  for (const char* mark : marks) {
    const bool found = run.text.find(mark) != std::string::npos;
    EXPECT_TRUE(found) << "no \"" << mark << "\": " << what;
    marked = marked && found;
  }
  const bool report = SanitizerReported(run.text);
  EXPECT_FALSE(report) << what;
  seconds = ExitSeconds(run);
  EXPECT_LT(seconds, 15.0) << what;
  return ended && coded && marked && !report && seconds < 15.0;
}

}  // namespace testsupport
