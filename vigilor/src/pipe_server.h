// The watchdog's command pipe "\\.\pipe\Vigilor": one JSON message per connection, replies "OK" /
// "ERR" for the two commands that have one. Every client command must carry the connection's own
// process id (and, while a client is monitored, that client's); "Stop" is taken only from the
// service's own process.
//
// No other process can take the name or hold the server: a listening instance exists at all
// times beside the connections (the next one is made as soon as a client connects, and before any
// connection closes; the first with FILE_FLAG_FIRST_PIPE_INSTANCE so that a name held by another
// process fails and is logged), and a failed creation is retried with back-off. Connections are
// served in the order they were taken, all of them before the next is taken: a message is
// executed as soon as it has come, after every earlier one of its own process (a client writes
// one, closes, and connects for the next), and its reply is written and flushed while the others
// are served. A read, a write and a flush each end within kPipeIoLimitMs. Nothing a client wrote
// is thrown away: beyond kPipeMaxInstances connections, only one that has received nothing for
// kPipeSilentMs may be cut, the one silent the longest; while none may, the limit is passed, up to
// kPipeHardLimit, where no further connection is taken until one ends or may be cut. The waits
// wake on Stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "virelith/support/stoppable_thread.h"
#include "w32/types.h"

namespace vigilor {

inline constexpr char16_t kPipeName[] = u"\\\\.\\pipe\\Vigilor";
inline constexpr w32::DWORD kPipeIoLimitMs = 5000;
// Connections at once (awaiting their message or the read of their reply), beside the one
// listening instance.
inline constexpr std::size_t kPipeMaxInstances = 16;
// Beyond kPipeMaxInstances, a connection that has received nothing for this long since it was
// taken may be cut; a client writes its message as soon as it has connected.
inline constexpr w32::DWORD kPipeSilentMs = 1000;
// Connections at most while none may be cut, each ending within its own limits.
inline constexpr std::size_t kPipeHardLimit = 2 * kPipeMaxInstances;
// Back-off of a failed instance creation: doubled from the first to the last delay.
inline constexpr w32::DWORD kPipeRetryFirstMs = 100;
inline constexpr w32::DWORD kPipeRetryLastMs = 5000;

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
  // Reads (within kPipeIoLimitMs) and executes one message on a connected instance.
  void ProcessRequest(w32::HANDLE pipe);
  // Sets the stop flag, wakes the server and joins its thread.
  void Stop();
  bool Stopping() const { return stop_.load(); }

 private:
  struct Instance;
  // A command's reply and its two log lines.
  struct PendingReply {
    const char* text;
    const char* sentLine;    // once the client has read it, with the reply
    const char* failedLine;  // the write failed, with the error
  };
  // The outcome of a connection's read: logged when it failed, else the message executed; the
  // reply it asks for, if any.
  std::optional<PendingReply> Serve(w32::HANDLE pipe, w32::DWORD readError, const char* buffer, w32::DWORD got);
  std::optional<PendingReply> Execute(w32::HANDLE pipe, const std::string& text);
  // The reply written and flushed before it returns, within kPipeIoLimitMs each.
  void ReplyAndWait(w32::HANDLE pipe, const PendingReply& reply);

  PipeCommands& owner_;
  std::atomic<bool> stop_{false};
  w32::HANDLE wake_ = nullptr;  // manual-reset event set by Stop
  paneforge::StoppableThread mServerThread;
};

}  // namespace vigilor
