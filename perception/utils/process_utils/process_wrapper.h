// One child program driven through its standard input and output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "virelith/support/stoppable_thread.h"
#include "w32/clock.h"

namespace Ombrivance::Utils {

// The program file to start for `exe`. A name with a folder part is that file (as given, then with
// each PATHEXT extension, lower-cased, in that folder only); a bare name is searched the same way
// in each folder of the ";"-separated `path_var`, never in the current folder.
std::optional<std::string> FindExecutable(const std::string& exe, const std::string& path_var,
                                          const std::string& pathext,
                                          const std::function<bool(const std::string&)>& is_executable);

// The system's text for an error code (FormatMessage), without its line end.
std::string ErrorText(std::uint32_t code);
// An environment variable of this process; empty when unset.
std::string Env(const char* name);
// A regular file with an executable type.
bool IsExecutableFile(const std::string& path);

// Windows command line, program first: an argument that is empty or holds a blank, tab, newline
// or quote is quoted by the standard argv rules and a plain one stays bare (the program is quoted
// only when it holds a blank), as the process library the launcher follows builds it. The window
// engine's builder quotes every element; both read back the same arguments, the texts differ.
std::string BuildCommandLine(const std::string& program, const std::vector<std::string>& args);

class ProcessWrapper {
 public:
  // How the child's standard streams are set up.
  enum class Streams {
    kInputAndOutput,  // input and output through pipes (no console window)
    kInputOnly,       // input through a pipe, output to the null device (no console window)
    kNone,            // nothing redirected and no handle inherited
  };

  struct Config {
    std::vector<std::string> args;
    std::string exe;
    std::string working_dir;
    std::function<void()> on_terminate;
    std::function<void(const std::string&)> on_output;
    Streams streams = Streams::kInputAndOutput;
    // A job object the child is placed in once it runs; the owner keeps the job.
    void* job = nullptr;
  };

  ProcessWrapper();
  ~ProcessWrapper();
  ProcessWrapper(const ProcessWrapper&) = delete;
  ProcessWrapper& operator=(const ProcessWrapper&) = delete;

  bool Initialize(const Config& config);
  // Node form: "exe" and "args_str".
  bool Initialize(const YAML::Node& node);
  // Refused ("Process already running") while a child is attached.
  bool SetConfig(const Config& config);
  const Config& GetConfig() const { return config_; }

  bool Start();
  bool ProcessInput(const std::string& text);
  bool ProcessInputBytes(const void* bytes, std::size_t count);
  std::string ProcessInputAndReadLine(const std::string& text);
  // The next output line within `timeout` of platform time; nothing when the write is refused,
  // the output ends or no line arrives in time (then `timed_out` is set). Needs a child started
  // without an output callback.
  std::optional<std::string> ProcessInputAndReadLineFor(const std::string& text, std::chrono::nanoseconds timeout,
                                                        bool* timed_out = nullptr);
  bool ProcessInputAndRead(const std::string& text, char* buffer, std::size_t size);
  std::int32_t WaitForExit();
  bool Shutdown();

  // Closes the child's standard input, so it sees its input end; the child runs on.
  void CloseInput();
  // Waits until the child has ended or `deadline` (platform time) has come: true once it has ended
  // (the wrapper is then detached and ExitCode holds its code).
  bool WaitForExitUntil(w32::steady_clock::time_point deadline);
  // Ends a child that still runs and detaches; its recorded exit code stays 259.
  void Terminate();
  // Lets the child run on by itself: the wrapper detaches without ending it.
  void Release();
  // The system's error code of the last Start's failure, or of placing the child in its job (the
  // child then runs outside the job); 0 when there was none.
  std::uint32_t LastError() const { return last_error_; }

  // A child is attached while its process handle is open.
  bool IsAttached() const;
  // The last child's exit code once it was waited for; 259 while it runs or was ended by force.
  std::uint32_t ExitCode() const { return exit_code_; }

  class Pipe;
  struct LineQueue;

 private:
  // Starts the thread that queues the output lines of a child without an output callback.
  bool StartLineQueue();

  void Detach(std::uint32_t exit_code);
  void JoinReader();

  Config config_;
  void* process_ = nullptr;  // process handle
  void* thread_ = nullptr;   // primary thread handle
  std::uint32_t exit_code_ = 259;
  std::uint32_t last_error_ = 0;
  std::unique_ptr<Pipe> stdin_;   // written by us
  std::unique_ptr<Pipe> stdout_;  // read by us
  std::unique_ptr<paneforge::StoppableThread> reader_;
  std::shared_ptr<LineQueue> lines_;  // set while the reader queues lines for timed reads
};

}  // namespace Ombrivance::Utils
