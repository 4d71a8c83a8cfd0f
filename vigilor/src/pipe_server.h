// The watchdog's command pipe "\\.\pipe\Vigilor": one instance at a time, one JSON message per
// connection, replies "OK" / "ERR" for the two commands that have one. Every client command must
// carry the connection's own process id (and, while a client is monitored, that client's); "Stop"
// is taken only from the service's own process. The connect wait wakes on Stop; the read and the
// reply flush are bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/stoppable_thread.h"
#include "w32/types.h"

namespace vigilor {

inline constexpr char16_t kPipeName[] = u"\\\\.\\pipe\\Vigilor";
inline constexpr w32::DWORD kPipeIoLimitMs = 5000;

// What the pipe's commands do (the client supervisor).
class PipeCommands {
 public:
  virtual ~PipeCommands() = default;
  virtual std::uint32_t MonitoredPid() const = 0;
  virtual void SetPendingCleanClose(const std::string& pidText, const std::string& trigger) = 0;
  virtual void NotifyShutdownStarting(const std::string& trigger) = 0;
  virtual void ShutdownProgress(std::uint32_t pid, const std::string& stage) = 0;
  virtual bool RestartVirelith(std::uint32_t pid, const std::string& exePath, const std::string& args) = 0;
  virtual bool CycleGlassesUSB() = 0;
};

// A process id read by the C library's rules for an unsigned 32-bit number in base 10; throws
// std::invalid_argument("invalid stoul argument") without digits and
// std::out_of_range("stoul argument out of range") beyond 32 bits.
std::uint32_t ParseProcessId(const std::string& text);

class PipeServer {
 public:
  explicit PipeServer(PipeCommands& owner);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  void Start();
  void Run();
  // Reads and executes one message on a connected instance.
  void ProcessRequest(w32::HANDLE pipe);
  // Sets the stop flag, wakes the server and joins its thread.
  void Stop();
  bool Stopping() const { return stop_.load(); }

 private:
  bool WaitForClient(w32::HANDLE pipe);
  void Reply(w32::HANDLE pipe, const char* reply, const char* sentLine, const char* failedLine);

  PipeCommands& owner_;
  std::atomic<bool> stop_{false};
  w32::HANDLE wake_ = nullptr;  // manual-reset event set by Stop
  paneforge::StoppableThread mServerThread;
};

}  // namespace vigilor
