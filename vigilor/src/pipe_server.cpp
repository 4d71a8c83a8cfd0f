#include "pipe_server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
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

// One instance of ours: listening with its connect pending, or connected: its read pending, its
// message received (and waiting for an earlier one of its process), then for a command with a reply
// the write pending and the flush running on a thread of its own, so a client that never reads
// holds only its own connection. Pending I/O is cancelled and waited for, a flush is cut by the
// disconnect and its thread joined, before the handle goes.
struct PipeServer::Instance {
  enum class Stage { kListening, kReading, kReceived, kWriting, kFlushing };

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
    connectedAt = steady_clock::now();
    deadline = connectedAt + std::chrono::milliseconds(kPipeIoLimitMs);
    if (ReadFile(pipe, buffer, sizeof buffer - 1, &got, &io.ov)) {
      error = ERROR_SUCCESS;
      return;
    }
    error = GetLastError();
    pending = error == ERROR_IO_PENDING;
  }
  // Cancels the pending read and waits for it to end. True when it ended otherwise first: a
  // message (or the client's close) that came meanwhile is kept in `error` and `got`.
  bool CancelRead() {
    if (!pending) return true;
    CancelIoEx(pipe, &io.ov);
    pending = false;
    error = GetOverlappedResult(pipe, &io.ov, &got, TRUE) ? ERROR_SUCCESS : GetLastError();
    return error != ERROR_OPERATION_ABORTED;
  }
  // Nothing received since the connection was taken.
  bool Silent() {
    return stage == Stage::kReading && pending && WaitForSingleObject(io.ov.hEvent, 0) != WAIT_OBJECT_0;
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
  // What the server waits on for this instance; none while its message waits for another.
  HANDLE Event() const {
    if (stage == Stage::kFlushing) return flushed;
    return stage == Stage::kReceived ? nullptr : io.ov.hEvent;
  }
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
  steady_clock::time_point connectedAt{};  // when the server took the connection
  steady_clock::time_point deadline{};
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
  std::deque<std::unique_ptr<Instance>> connected;  // in the order they were taken
  std::vector<BYTE> pipeUser;                       // whom the pipe's DACL names while we hold it
  DWORD retryMs = 0;
  steady_clock::time_point retryAt{};
  bool renewing = false;  // the console user changed: no instance until the connections are served
  bool full = false;      // at kPipeHardLimit, logged once until there is room again
  std::optional<steady_clock::time_point> keptAt;  // when passing the limit was logged last
  const std::string name = paneforge::WideToUtf8(kPipeName);
  const auto silentFor = std::chrono::milliseconds(kPipeSilentMs);

  auto backOff = [&] {
    retryMs = retryMs == 0 ? kPipeRetryFirstMs : std::min(retryMs * 2, kPipeRetryLastMs);
    retryAt = steady_clock::now() + std::chrono::milliseconds(retryMs);
  };
  // The next listening instance, when it is due: the name is never without one while we may take
  // another connection, and it is made before any connection closes.
  auto listen = [&](bool room) {
    if (listening || renewing || !room || stop_ || steady_clock::now() < retryAt) return;
    PipeSecurity security;
    const bool first = connected.empty();
    if (!security.Build()) {
      spdlog::warn("No console user; the pipe waits for a log-on");
      retryAt = steady_clock::now() + std::chrono::milliseconds(kNoConsoleUserRetryMs);
      return;
    }
    if (!first && security.User() != pipeUser) {
      // The DACL is the first instance's: a new console user gets a new pipe once the
      // connections of the old one are served.
      renewing = true;
      return;
    }
    spdlog::info("creating named pipe {}", name);
    HANDLE pipe = CreateNamedPipeW(kPipeName,
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 512, 512, 0, security.Attributes());
    if (pipe == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      spdlog::error("CreateNamedPipe failed: {}", err);
      backOff();
      if (first && err == ERROR_ACCESS_DENIED)
        spdlog::error("{} is held by another process; retrying in {} ms", name, retryMs);
      else
        spdlog::warn("Retrying CreateNamedPipe in {} ms", retryMs);
      return;
    }
    pipeUser = security.User();
    auto instance = std::make_unique<Instance>(pipe);
    spdlog::info("connect named pipe");
    // A client that came before the call has taken the instance already; it is served like one
    // that comes later.
    instance->error = ConnectNamedPipe(pipe, &instance->io.ov) ? ERROR_PIPE_CONNECTED : GetLastError();
    instance->pending = instance->error == ERROR_IO_PENDING;
    if (!instance->pending && instance->error != ERROR_PIPE_CONNECTED) {
      spdlog::error("Pipe not connected");
      backOff();
      return;
    }
    listening = std::move(instance);
  };
  auto hasRoom = [&](std::size_t closing) { return connected.size() - closing < kPipeHardLimit; };
  auto reap = [&](std::deque<std::unique_ptr<Instance>>::iterator it) {
    listen(hasRoom(1));
    spdlog::info("Disconnect");
    return connected.erase(it);
  };
  // Over the limit, only a connection that has received nothing (and so has no reply pending) for
  // kPipeSilentMs may go: the one silent the longest. A read that ends as it is cancelled keeps
  // its connection. False when none may go.
  auto cutOne = [&] {
    const auto now = steady_clock::now();
    for (auto it = connected.begin(); it != connected.end(); ++it) {
      Instance& c = **it;
      if (!c.Silent() || now - c.connectedAt < silentFor) continue;
      if (c.CancelRead()) {
        c.stage = Instance::Stage::kReceived;
        continue;
      }
      spdlog::warn("More than {} connections, disconnecting the one silent longest", kPipeMaxInstances);
      reap(it);
      return true;
    }
    return false;
  };
  // A connection's next steps, as far as they have come: a message is executed (after every
  // earlier one of its process) and its reply started, a reply written is flushed, a flushed one
  // logged; a client that does not keep to the limit is cut off. True once it is done.
  bool stopCommand = false;  // "Stop" came over the pipe: the server ends after that connection
  auto advance = [&](Instance& c, bool held) {
    for (;;) {
      const bool ended = c.Ended();
      const bool late = !ended && steady_clock::now() >= c.deadline;
      switch (c.stage) {
        case Instance::Stage::kListening:
        case Instance::Stage::kReading:
          if (!ended && !late) return false;
          if (!ended && !c.CancelRead()) {
            spdlog::warn("ReadFile timed out after {} ms, disconnecting", kPipeIoLimitMs);
            return true;
          }
          c.stage = Instance::Stage::kReceived;
          break;
        case Instance::Stage::kReceived:
          if (held) return false;
          if (auto reply = Serve(c.pipe, c.error, c.buffer, c.got)) {
            c.StartWrite(*reply);
            stopCommand = stop_;
            break;
          }
          stopCommand = stop_;
          return true;
        case Instance::Stage::kWriting:
          if (!ended && !late) return false;
          if (!late && c.error == ERROR_SUCCESS) {
            c.StartFlush();
            break;
          }
          spdlog::error(fmt::runtime(c.reply.failedLine), late ? ERROR_TIMEOUT : c.error);
          return true;
        case Instance::Stage::kFlushing:
          if (!ended && !late) return false;
          if (late)
            spdlog::warn("Reply not read within {} ms, disconnecting", kPipeIoLimitMs);
          else
            spdlog::info(fmt::runtime(c.reply.sentLine), c.reply.text);
          return true;
      }
    }
  };

  for (;;) {
    if (stop_) {
      if (!stopCommand) spdlog::info("Stop flag");
      break;
    }
    listen(hasRoom(0));

    // Every connection before the next is taken, in the order they were taken: those that ended
    // are reaped, arrived messages executed. A process's message waits for its earlier ones only.
    std::set<ULONG> waiting;  // processes with an earlier message still to come or to run
    for (auto it = connected.begin(); it != connected.end() && !stop_;) {
      Instance& c = **it;
      if (advance(c, waiting.count(c.clientPid) > 0)) {
        it = reap(it);
        continue;
      }
      if (c.stage == Instance::Stage::kReading || c.stage == Instance::Stage::kReceived) waiting.insert(c.clientPid);
      ++it;
    }
    if (stop_) continue;
    while (connected.size() > kPipeMaxInstances && cutOne()) {
    }
    if (hasRoom(0)) full = false;

    // The next connection, once the others are served; the listening instance after it is made
    // before any connection may be cut for it.
    if (listening && listening->Ended()) {
      auto instance = std::move(listening);
      if (instance->error != ERROR_SUCCESS && instance->error != ERROR_PIPE_CONNECTED) {
        spdlog::error("Pipe not connected");
        backOff();
        continue;
      }
      retryMs = 0;
      if (!GetNamedPipeClientProcessId(instance->pipe, &instance->clientPid)) instance->clientPid = 0;
      instance->StartRead();
      spdlog::info("Process request");
      connected.push_back(std::move(instance));
      listen(hasRoom(0));
      // Passing the limit is logged at most once per read limit, or a client sending a command
      // beside sixteen that never read would log each one.
      if (connected.size() > kPipeMaxInstances && !cutOne() &&
          (!keptAt || steady_clock::now() - *keptAt >= std::chrono::milliseconds(kPipeIoLimitMs))) {
        keptAt = steady_clock::now();
        spdlog::warn("More than {} connections and none silent for {} ms, keeping {} for the moment",
                     kPipeMaxInstances, kPipeSilentMs, connected.size());
      }
      if (!hasRoom(0) && !full) {
        full = true;
        spdlog::warn("{} connections and none silent for {} ms, taking no more until one ends", connected.size(),
                     kPipeSilentMs);
      }
      continue;  // its message may be there already: served before the next is taken
    }
    // The new console user's pipe once the old user's connections are served.
    if (renewing && connected.empty()) {
      renewing = false;
      continue;
    }
    if (!listening && !renewing && hasRoom(0) && steady_clock::now() >= retryAt) continue;

    // Wait for a client, a connection's next step, a limit, a connection silent long enough to be
    // cut, the next attempt or the stop.
    std::vector<HANDLE> handles{wake_};
    if (listening) handles.push_back(listening->io.ov.hEvent);
    std::optional<steady_clock::time_point> until;
    auto sooner = [&](steady_clock::time_point t) {
      if (!until || t < *until) until = t;
    };
    for (auto& c : connected) {
      if (HANDLE h = c->Event()) {
        handles.push_back(h);
        sooner(c->deadline);
      }
      if (connected.size() > kPipeMaxInstances && c->Silent()) sooner(c->connectedAt + silentFor);
    }
    if (!listening && !renewing && hasRoom(0)) sooner(retryAt);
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
