#include "pipe_server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "virelith/support/files.h"
#include "virelith/support/process.h"
#include "virelith/support/text.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/pipe.h"
#include "w32/process.h"
#include "w32/security.h"
#include "w32/sync.h"
#include "w32/token.h"

using namespace w32;

namespace vigilor {

namespace {

constexpr DWORD kConsoleUserAccess = 0x12019F;  // FILE_GENERIC_READ | FILE_GENERIC_WRITE
constexpr DWORD kNoConsoleUserRetryMs = 1000;

// The pipe's descriptor for one instance: the console user and LocalSystem, in that order.
class PipeSecurity {
 public:
  bool Build() {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!ok) return false;
    PSID userSid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const auto* sidBytes = static_cast<const BYTE*>(userSid);
    userSid_.assign(sidBytes, sidBytes + GetLengthSid(userSid));
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system_))
      return false;
    const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(userSid) +
                          GetLengthSid(system_);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, kConsoleUserAccess, userSid) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_) ||
        !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE))
      return false;
    sa_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &sd_, FALSE};
    return true;
  }
  ~PipeSecurity() {
    if (system_) FreeSid(system_);
  }
  const SECURITY_ATTRIBUTES* Attributes() const { return &sa_; }
  // The console user's SID the descriptor names.
  const std::vector<BYTE>& User() const { return userSid_; }

 private:
  std::vector<BYTE> user_;
  std::vector<BYTE> userSid_;
  PSID system_ = nullptr;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// Waits for an overlapped operation, the server's wake event or the limit; a late or woken
// operation is cancelled. The operation's own error, or ERROR_TIMEOUT / ERROR_OPERATION_ABORTED.
DWORD Await(HANDLE pipe, OVERLAPPED& ov, HANDLE wake, DWORD limitMs, DWORD& bytes) {
  const HANDLE handles[2] = {ov.hEvent, wake};
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, limitMs);
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &ov);
    GetOverlappedResult(pipe, &ov, &bytes, TRUE);
    return r == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
  }
  if (!GetOverlappedResult(pipe, &ov, &bytes, FALSE)) return GetLastError();
  return ERROR_SUCCESS;
}

struct Overlapped {
  Overlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() { CloseHandle(ov.hEvent); }
  OVERLAPPED ov{};
};

DWORD MsUntil(steady_clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
}

// The "ProcessId" member as text ("0" when absent); a member of another type throws.
std::string ProcessIdText(const nlohmann::json& doc) {
  auto it = doc.find("ProcessId");
  if (it == doc.end()) return "0";
  return it->get<std::string>();
}

std::string DataText(const nlohmann::json& doc) {
  auto it = doc.find("Data");
  if (it == doc.end()) return {};
  return it->get<std::string>();
}

}  // namespace

std::uint32_t ParseProcessId(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
    throw std::invalid_argument("invalid stoul argument");
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul argument out of range");
  }
  const auto v = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - v) : v;
}

// One instance of ours: listening with its connect pending, or connected: its read pending, then
// for a command with a reply the write pending and the flush running on a thread of its own, so a
// client that never reads holds only its own connection. Pending I/O is cancelled and waited for,
// a flush is cut by the disconnect and its thread joined, before the handle goes.
struct PipeServer::Instance {
  enum class Stage { kListening, kReading, kWriting, kFlushing };

  explicit Instance(HANDLE h) : pipe(h) {}
  ~Instance() {
    if (pending) {
      DWORD n = 0;
      CancelIoEx(pipe, &io.ov);
      GetOverlappedResult(pipe, &io.ov, &n, TRUE);
    }
    DisconnectNamedPipe(pipe);
    flusher.Join();
    CloseHandle(pipe);
    if (flushed) CloseHandle(flushed);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the read of the message; its result lands in `error` and `got` when it ends.
  void StartRead() {
    stage = Stage::kReading;
    deadline = steady_clock::now() + std::chrono::milliseconds(kPipeIoLimitMs);
    if (ReadFile(pipe, buffer, sizeof buffer - 1, &got, &io.ov)) {
      error = ERROR_SUCCESS;
      return;
    }
    error = GetLastError();
    pending = error == ERROR_IO_PENDING;
  }
  // Starts writing the reply in one message; its result lands in `error` when it ends.
  void StartWrite(const PendingReply& r) {
    stage = Stage::kWriting;
    reply = r;
    deadline = steady_clock::now() + std::chrono::milliseconds(kPipeIoLimitMs);
    DWORD written = 0;
    if (WriteFile(pipe, r.text, static_cast<DWORD>(std::strlen(r.text)), &written, &io.ov)) {
      error = ERROR_SUCCESS;
      return;
    }
    error = GetLastError();
    pending = error == ERROR_IO_PENDING;
  }
  // The flush returns once the client has read the reply, or when the connection is cut.
  void StartFlush() {
    stage = Stage::kFlushing;
    deadline = steady_clock::now() + std::chrono::milliseconds(kPipeIoLimitMs);
    if (!flushed) flushed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(flushed);
    try {
      flusher = paneforge::StoppableThread([pipe = pipe, done = flushed] {
        FlushFileBuffers(pipe);
        SetEvent(done);
      });
    } catch (const std::exception& e) {
      // No thread to wait on: the connection ends now rather than hold the loop.
      spdlog::error("Reply flush not started: {}", e.what());
      SetEvent(flushed);
    }
  }
  // What the server waits on for this instance.
  HANDLE Event() const { return stage == Stage::kFlushing ? flushed : io.ov.hEvent; }
  // Whether the pending operation (or the flush) has ended; an operation's result then in `error`
  // and `got`.
  bool Ended() {
    if (stage == Stage::kFlushing) {
      if (WaitForSingleObject(flushed, 0) != WAIT_OBJECT_0) return false;
      flusher.Join();
      return true;
    }
    if (!pending) return true;
    if (WaitForSingleObject(io.ov.hEvent, 0) != WAIT_OBJECT_0) return false;
    pending = false;
    error = GetOverlappedResult(pipe, &io.ov, &got, FALSE) ? ERROR_SUCCESS : GetLastError();
    return true;
  }

  HANDLE pipe;
  Overlapped io;
  Stage stage = Stage::kListening;
  bool pending = false;
  DWORD error = ERROR_SUCCESS;
  DWORD got = 0;
  char buffer[1024] = {};
  steady_clock::time_point deadline{};
  std::uint64_t lastActive = 0;  // when the client last moved, in the server's order of events
  ULONG clientPid = 0;
  PendingReply reply{};
  HANDLE flushed = nullptr;  // set by the flush thread
  paneforge::StoppableThread flusher;
};

PipeServer::PipeServer(PipeCommands& owner) : owner_(owner) { wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

PipeServer::~PipeServer() {
  Stop();
  CloseHandle(wake_);
}

void PipeServer::Start() {
  mServerThread = paneforge::StoppableThread([this] {
    try {
      Run();
    } catch (const std::exception& e) {
      spdlog::error("Pipe server failed: {}", e.what());
    } catch (...) {
      spdlog::error("Pipe server failed");
    }
  });
}

void PipeServer::Stop() {
  stop_ = true;
  SetEvent(wake_);
  if (mServerThread.Running()) {
    try {
      mServerThread.Join();
    } catch (const std::exception& e) {
      spdlog::error("mServerThread.join() threw an exeption: {}", e.what());
    } catch (...) {
      spdlog::error("mServerThread.join() threw!");
    }
  }
}

void PipeServer::Run() {
  std::unique_ptr<Instance> listening;
  std::deque<std::unique_ptr<Instance>> connected;  // in the order the clients came
  std::vector<BYTE> pipeUser;                       // whom the pipe's DACL names while we hold it
  DWORD retryMs = 0;
  steady_clock::time_point retryAt{};
  bool renewing = false;  // the console user changed: no instance until the connections are served
  std::uint64_t activity = 0;
  const std::string name = paneforge::WideToUtf8(kPipeName);

  auto backOff = [&] {
    retryMs = retryMs == 0 ? kPipeRetryFirstMs : std::min(retryMs * 2, kPipeRetryLastMs);
    retryAt = steady_clock::now() + std::chrono::milliseconds(retryMs);
  };
  auto accept = [&](std::unique_ptr<Instance> instance) {
    retryMs = 0;
    instance->lastActive = ++activity;
    if (!GetNamedPipeClientProcessId(instance->pipe, &instance->clientPid)) instance->clientPid = 0;
    instance->StartRead();
    spdlog::info("Process request");
    connected.push_back(std::move(instance));
    // Beyond the limit the connection idle the longest goes, never the newest, so that held
    // connections cannot shut the next client out; it is taken from the process that holds the
    // most, so that one process opening many cannot push out another's single command.
    if (connected.size() > kPipeMaxInstances) {
      std::map<ULONG, std::size_t> held;
      for (const auto& c : connected) ++held[c->clientPid];
      std::size_t most = 0;
      for (const auto& [pid, n] : held) most = std::max(most, n);
      auto idlest = connected.end();
      for (auto it = connected.begin(); it != connected.end(); ++it)
        if (held[(*it)->clientPid] == most && (idlest == connected.end() || (*it)->lastActive < (*idlest)->lastActive))
          idlest = it;
      spdlog::warn("More than {} connections, disconnecting the one idle longest", kPipeMaxInstances);
      spdlog::info("Disconnect");
      connected.erase(idlest);
    }
  };

  bool stopCommand = false;  // "Stop" came over the pipe: the server ends after that connection
  for (;;) {
    if (stop_) {
      if (!stopCommand) spdlog::info("Stop flag");
      break;
    }
    // A listening instance at all times, beside however many connections: made before the
    // connections are served, and before any of them is closed.
    if (!listening && steady_clock::now() >= retryAt) {
      PipeSecurity security;
      const bool first = connected.empty();
      renewing = false;
      if (!security.Build()) {
        spdlog::warn("No console user; the pipe waits for a log-on");
        retryAt = steady_clock::now() + std::chrono::milliseconds(kNoConsoleUserRetryMs);
      } else if (!first && security.User() != pipeUser) {
        // The DACL is the first instance's: a new console user gets a new pipe once the
        // connections of the old one are served.
        renewing = true;
      } else {
        spdlog::info("creating named pipe {}", name);
        HANDLE pipe = CreateNamedPipeW(kPipeName,
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                           (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                           PIPE_REJECT_REMOTE_CLIENTS,
                                       PIPE_UNLIMITED_INSTANCES, 512, 512, 0, security.Attributes());
        if (pipe == INVALID_HANDLE_VALUE) {
          const DWORD err = GetLastError();
          spdlog::error("CreateNamedPipe failed: {}", err);
          backOff();
          if (first && err == ERROR_ACCESS_DENIED)
            spdlog::error("{} is held by another process; retrying in {} ms", name, retryMs);
          else
            spdlog::warn("Retrying CreateNamedPipe in {} ms", retryMs);
        } else {
          pipeUser = security.User();
          auto instance = std::make_unique<Instance>(pipe);
          spdlog::info("connect named pipe");
          DWORD err = ConnectNamedPipe(pipe, &instance->io.ov) ? ERROR_PIPE_CONNECTED : GetLastError();
          if (err == ERROR_IO_PENDING) {
            instance->pending = true;
            listening = std::move(instance);
          } else if (err == ERROR_PIPE_CONNECTED) {
            accept(std::move(instance));
            continue;  // the next listening instance first
          } else {
            spdlog::error("Pipe not connected");
            backOff();
          }
        }
      }
    }

    if (listening && listening->Ended()) {
      auto instance = std::move(listening);
      if (instance->error == ERROR_SUCCESS || instance->error == ERROR_PIPE_CONNECTED) {
        accept(std::move(instance));
        continue;  // the next listening instance first: the name is never without one
      }
      spdlog::error("Pipe not connected");
      backOff();
    }

    // Every connection that moved, in the order the clients connected: a message is executed and
    // its reply started, a reply written is flushed, a flushed one logged; a client that does not
    // keep to the limit is cut off.
    for (auto it = connected.begin(); it != connected.end() && !stop_;) {
      Instance& c = **it;
      const bool ended = c.Ended();
      const bool late = !ended && steady_clock::now() >= c.deadline;
      if (!ended && !late) {
        ++it;
        continue;
      }
      bool done = true;
      switch (c.stage) {
        case Instance::Stage::kListening:
        case Instance::Stage::kReading:
          if (late) {
            spdlog::warn("ReadFile timed out after {} ms, disconnecting", kPipeIoLimitMs);
            break;
          }
          c.lastActive = ++activity;
          if (auto reply = Serve(c.pipe, c.error, c.buffer, c.got)) {
            c.StartWrite(*reply);
            done = false;
          }
          stopCommand = stop_;
          break;
        case Instance::Stage::kWriting:
          if (!late && c.error == ERROR_SUCCESS) {
            c.lastActive = ++activity;
            c.StartFlush();
            done = false;
          } else {
            spdlog::error(fmt::runtime(c.reply.failedLine), late ? ERROR_TIMEOUT : c.error);
          }
          break;
        case Instance::Stage::kFlushing:
          if (late)
            spdlog::warn("Reply not read within {} ms, disconnecting", kPipeIoLimitMs);
          else
            spdlog::info(fmt::runtime(c.reply.sentLine), c.reply.text);
          break;
      }
      if (!done) continue;  // the same connection again: its next step may have ended at once
      spdlog::info("Disconnect");
      it = connected.erase(it);
    }
    if (stop_) continue;
    // The next listening instance now, when it is due, or the new console user's pipe once the
    // old user's connections are served.
    if (!listening && (renewing ? connected.empty() : steady_clock::now() >= retryAt)) continue;

    // Wait for a client, a connection's next step, a limit, the next attempt or the stop.
    std::vector<HANDLE> handles{wake_};
    if (listening) handles.push_back(listening->io.ov.hEvent);
    std::optional<steady_clock::time_point> until;
    for (auto& c : connected) {
      handles.push_back(c->Event());
      if (!until || c->deadline < *until) until = c->deadline;
    }
    if (!listening && !renewing && (!until || retryAt < *until)) until = retryAt;
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                           until ? MsUntil(*until) : INFINITE);
  }
}

void PipeServer::ReplyAndWait(HANDLE pipe, const PendingReply& r) {
  const char* reply = r.text;
  Overlapped o;
  DWORD written = 0;
  DWORD err = ERROR_SUCCESS;
  if (!WriteFile(pipe, reply, static_cast<DWORD>(std::strlen(reply)), &written, &o.ov)) {
    err = GetLastError();
    if (err == ERROR_IO_PENDING) err = Await(pipe, o.ov, wake_, kPipeIoLimitMs, written);
  }
  if (err != ERROR_SUCCESS) {
    spdlog::error(fmt::runtime(r.failedLine), err);
    return;
  }
  // The flush returns once the client has read the reply; a client that never reads is cut off.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> late{false};
  paneforge::StoppableThread limit([&] {
    if (WaitForSingleObject(done, kPipeIoLimitMs) == WAIT_TIMEOUT) {
      late = true;
      DisconnectNamedPipe(pipe);
    }
  });
  FlushFileBuffers(pipe);
  SetEvent(done);
  limit.Join();
  CloseHandle(done);
  if (late) {
    spdlog::warn("Reply not read within {} ms, disconnecting", kPipeIoLimitMs);
    return;
  }
  spdlog::info(fmt::runtime(r.sentLine), reply);
}

void PipeServer::ProcessRequest(HANDLE pipe) {
  char buffer[1024] = {};
  DWORD got = 0;
  Overlapped o;
  DWORD err = ERROR_SUCCESS;
  if (!ReadFile(pipe, buffer, sizeof buffer - 1, &got, &o.ov)) {
    err = GetLastError();
    if (err == ERROR_IO_PENDING) err = Await(pipe, o.ov, wake_, kPipeIoLimitMs, got);
  }
  if (auto reply = Serve(pipe, err, buffer, got)) ReplyAndWait(pipe, *reply);
}

std::optional<PipeServer::PendingReply> PipeServer::Serve(HANDLE pipe, DWORD readError, const char* buffer,
                                                          DWORD got) {
  if (readError == ERROR_TIMEOUT) {
    spdlog::warn("ReadFile timed out after {} ms, disconnecting", kPipeIoLimitMs);
    return std::nullopt;
  }
  if (readError == ERROR_OPERATION_ABORTED && stop_) return std::nullopt;
  if (readError == ERROR_BROKEN_PIPE) {
    spdlog::warn("Client disconnected.");
    return std::nullopt;
  }
  if (readError != ERROR_SUCCESS) {
    spdlog::error("ReadFile failed: {}", readError);
    return std::nullopt;
  }
  return Execute(pipe, std::string(buffer, std::min<DWORD>(got, 1023)));
}

std::optional<PipeServer::PendingReply> PipeServer::Execute(HANDLE pipe, const std::string& text) {
  spdlog::debug("Received: {}", text);

  nlohmann::json doc;
  std::string name;
  try {
    doc = nlohmann::json::parse(text);
    if (!doc.is_object()) throw std::runtime_error("not an object");
    auto it = doc.find("Name");
    if (it == doc.end() || !it->is_string()) throw std::runtime_error("no name");
    name = it->get<std::string>();
  } catch (const std::exception&) {
    spdlog::error("Failed to parse json");
    return std::nullopt;
  }

  ULONG clientPid = 0;
  const bool knowClient = GetNamedPipeClientProcessId(pipe, &clientPid) != FALSE;
  // The id a command carries must be its sender's, and the monitored client's while there is one.
  auto senderOk = [&](std::uint32_t claimed, bool againstMonitored) {
    if (!knowClient || claimed != clientPid) {
      spdlog::warn("{} refused: ProcessId {} is not the pipe client's process {}", name, claimed,
                   knowClient ? std::to_string(clientPid) : std::string("(unknown)"));
      return false;
    }
    const std::uint32_t monitored = owner_.MonitoredPid();
    if (againstMonitored && monitored != 0 && claimed != monitored) {
      spdlog::warn("{} refused: ProcessId {} is not the monitored process {}", name, claimed, monitored);
      return false;
    }
    return true;
  };

  if (name == "ClosingVirelith") {
    try {
      const std::string pidText = ProcessIdText(doc);
      const std::string trigger = DataText(doc);
      if (!senderOk(ParseProcessId(pidText), true)) return std::nullopt;
      spdlog::info("ClosingVirelith: pid={}, trigger={}", pidText, trigger);
      owner_.SetPendingCleanClose(pidText, trigger);
    } catch (const std::exception& e) {
      spdlog::error("SetPendingCleanClose exception: {}", e.what());
    } catch (...) {
      spdlog::error("SetPendingCleanClose: unknown exception");
    }
  } else if (name == "ShutdownStarting") {
    try {
      const std::string pidText = ProcessIdText(doc);
      const std::string trigger = DataText(doc);
      if (!senderOk(ParseProcessId(pidText), true)) return std::nullopt;
      spdlog::info("ShutdownStarting: pid={}, trigger={}", pidText, trigger);
      owner_.NotifyShutdownStarting(trigger);
    } catch (const std::exception& e) {
      spdlog::error("NotifyShutdownStarting exception: {}", e.what());
    } catch (...) {
      spdlog::error("NotifyShutdownStarting: unknown exception");
    }
  } else if (name == "ShutdownProgress") {
    try {
      const std::uint32_t pid = ParseProcessId(ProcessIdText(doc));
      const std::string stage = DataText(doc);
      if (!senderOk(pid, false)) return std::nullopt;
      owner_.ShutdownProgress(pid, stage);
    } catch (const std::exception& e) {
      spdlog::error("ShutdownProgress exception: {}", e.what());
    } catch (...) {
      spdlog::error("ShutdownProgress: unknown exception");
    }
  } else if (name == "RestartVirelith") {
    bool accepted = false;
    try {
      const std::uint32_t pid = ParseProcessId(ProcessIdText(doc));
      const nlohmann::json data = nlohmann::json::parse(DataText(doc));
      if (!data.is_object()) throw std::runtime_error("Data is not a JSON object");
      const std::string exePath = data.contains("ExePath") ? data["ExePath"].get<std::string>() : std::string();
      const std::string args = data.contains("Args") ? data["Args"].get<std::string>() : std::string();
      if (senderOk(pid, false)) {
        spdlog::info("RestartVirelith from PID {}: {} {}", pid, exePath, args);
        accepted = owner_.RestartVirelith(pid, exePath, args);
      }
    } catch (const std::exception& e) {
      spdlog::error("Failed to parse RestartVirelith data: {}", e.what());
    } catch (...) {
      spdlog::error("RestartVirelith: unknown exception");
    }
    return PendingReply{accepted ? "OK" : "ERR", "Restart acknowledgment sent: {}",
                        "Failed to send restart acknowledgment: {}"};
  } else if (name == "CycleGlassesUSB") {
    bool ok = false;
    try {
      if (senderOk(ParseProcessId(ProcessIdText(doc)), true)) {
        spdlog::info("CycleGlassesUSB command received");
        ok = owner_.CycleGlassesUSB();
      }
    } catch (const std::exception& e) {
      spdlog::error("CycleGlassesUSB failed: {}", e.what());
    } catch (...) {
      spdlog::error("CycleGlassesUSB: unknown exception");
    }
    return PendingReply{ok ? "OK" : "ERR", "CycleGlassesUSB result sent: {}", "Failed to send CycleGlassesUSB result: {}"};
  } else if (name == "Stop") {
    if (knowClient && clientPid == GetCurrentProcessId()) {
      stop_ = true;
    } else {
      spdlog::warn("Stop refused: sent by process {}, not by the service",
                   knowClient ? std::to_string(clientPid) : std::string("(unknown)"));
    }
  } else if (name == "KillDWM") {
    // Accepted; does nothing.
  } else {
    spdlog::warn("Unknown pipe command: {}", name);
  }
  return std::nullopt;
}

}  // namespace vigilor
