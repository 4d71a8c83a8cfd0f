// Named pipes over Unix SOCK_SEQPACKET sockets, one per instance, `pipe/<lower-case name>@<instance>`
// in the sim root. `pipe/<name>.json` holds the pipe as Windows keeps it across processes: the DACL
// (as SDDL) and the instance limit its first instance set, and every instance with its server, its
// state (listening, connected, disconnected), whether it refuses remote clients and the peer pids it
// accepted. A client takes the document's lock, checks the DACL, picks a listening instance,
// connects and marks it connected, so another client never takes the same instance.
#include "w32/pipe.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/pipe_internal.h"
#include "internal/security_internal.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/security.h"
#include "w32/sim/blocking.h"
#include "w32/sim/handles.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "w32/sync.h"

namespace w32 {

namespace fs = std::filesystem;

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

constexpr char16_t kPrefix[] = u"\\\\.\\PIPE\\";

// The file key of `\\.\pipe\<name>`: the name in lower case, separators made safe; empty when the
// text is not a pipe name.
std::string KeyOf(std::u16string_view full) {
  std::u16string norm(full);
  for (auto& c : norm)
    if (c == u'/') c = u'\\';
  const std::u16string upper = Upcase(norm);
  if (upper.rfind(kPrefix, 0) != 0) return {};
  std::string key = ToUtf8(norm.substr(std::char_traits<char16_t>::length(kPrefix)));
  for (auto& c : key) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '\\' || c == '/') c = '_';
  }
  return key;
}

fs::path SocketPath(const std::string& key, const std::string& instance) {
  return sim::Root() / "pipe" / (key + "@" + instance);
}
std::string StatePath(const std::string& key) { return "pipe/" + key + ".json"; }
std::string JournalPath(const std::string& key) { return "pipe/" + key + ".journal.json"; }

// One object per document of the root for the whole process: its cache spares a parse while the
// document is unchanged, and an unchanged one is read without the lock. Never destroyed: handles
// closed at exit still reach it.
sim::SharedJson& Doc(const std::string& relative) {
  static auto* m = new std::mutex;
  static auto* docs = new std::map<std::string, std::unique_ptr<sim::SharedJson>>;
  std::lock_guard<std::mutex> g(*m);
  auto& doc = (*docs)[(sim::Root() / relative).string()];
  if (!doc) doc = std::make_unique<sim::SharedJson>(relative);
  return *doc;
}

bool Alive(DWORD pid) { return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) && sim::LinuxLive(static_cast<int>(pid)); }

// The pipe's instances in the document; a document of the former one-instance form, or of no pipe,
// has none.
nlohmann::json& Instances(nlohmann::json& j) {
  if (!j.is_object() || !j.contains("instances") || !j["instances"].is_array()) {
    j = nlohmann::json::object();
    j["instances"] = nlohmann::json::array();
  }
  return j["instances"];
}

// Drops the instances of servers that are gone (their handles went with them) and, when none is
// left, the pipe itself: on Windows the name exists only while an instance does.
void Prune(nlohmann::json& j, const std::string& key) {
  auto& list = Instances(j);
  for (auto it = list.begin(); it != list.end();) {
    if (Alive(it->value("serverPid", 0u))) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove(SocketPath(key, it->value("instance", "")), ec);
    it = list.erase(it);
  }
  if (list.empty()) {
    j = nlohmann::json::object();
    j["instances"] = nlohmann::json::array();
  }
}

// Whether the document holds instances and every one's server lives (a pruning would keep them all).
bool LiveInstances(const nlohmann::json& j) {
  const auto list = j.find("instances");
  if (list == j.end() || !list->is_array() || list->empty()) return false;
  std::vector<DWORD> live;
  for (const auto& e : *list) {
    const DWORD server = e.value("serverPid", 0u);
    if (std::find(live.begin(), live.end(), server) != live.end()) continue;
    if (!Alive(server)) return false;
    live.push_back(server);
  }
  return true;
}

nlohmann::json* Entry(nlohmann::json& j, const std::string& instance) {
  if (!j.is_object() || !j.contains("instances") || !j["instances"].is_array()) return nullptr;
  for (auto& e : j["instances"])
    if (e.value("instance", "") == instance) return &e;
  return nullptr;
}

// A connected socket and the event that cancels waits on it. Closed with the last user.
struct Conn {
  int fd = -1;
  int cancel = -1;
  DWORD peerPid = 0;
  ~Conn() {
    if (fd >= 0) ::close(fd);
    if (cancel >= 0) ::close(cancel);
  }
};

void Signal(int efd) {
  const std::uint64_t one = 1;
  (void)!::write(efd, &one, sizeof one);
}

void Drain(int efd) {
  std::uint64_t v = 0;
  (void)!::read(efd, &v, sizeof v);
}

// 1 when `fd` is ready for `events`, 0 when cancelled, -1 on a poll error. Ready wins over a
// cancel that comes with it: on Windows what had come (a message, a client) completed the call
// when it came, before any cancel.
int WaitReady(int fd, int cancel, short events) {
  sim::BlockedOutsideClock outside;
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[0].revents) return 1;
    if (p[1].revents & POLLIN) return 0;
  }
}

// Whether a read on `c` would end at once: a message (or the rest of one) waits, or the peer is gone.
bool ReadEndsAtOnce(const Conn& c) {
  pollfd p{c.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// One end of a connection: message reads (the rest of a long message kept for the next read),
// writes, flush, and the overlapped forms through one worker thread at a time.
class PipeEndBase : public sim::KernelObject, public detail::pipes::PipeIo {
 public:
  ~PipeEndBase() override { JoinWorker(); }

  BOOL ReadAny(void* buf, DWORD n, DWORD* got, OVERLAPPED* ov) override {
    if (got) *got = 0;
    auto c = Current();
    if (!c) return Fail(ERROR_PIPE_NOT_CONNECTED);
    if (!ov) {
      DWORD bytes = 0;
      const DWORD err = ReadMessage(*c, buf, n, bytes);
      if (got) *got = bytes;
      return err == ERROR_SUCCESS ? TRUE : Fail(err);
    }
    if (!overlapped_ || !ov->hEvent) return Fail(ERROR_INVALID_PARAMETER);
    // A message that waits completes the read at once, as on Windows.
    if (RestWaiting() || ReadEndsAtOnce(*c)) {
      JoinWorker();
      DWORD bytes = 0;
      const DWORD err = ReadMessage(*c, buf, n, bytes);
      if (got) *got = bytes;
      ov->InternalHigh = bytes;
      Status(ov).store(err, std::memory_order_release);
      SetEvent(ov->hEvent);
      return err == ERROR_SUCCESS ? TRUE : Fail(err);
    }
    return StartOverlapped(ov, [this, c, buf, n](DWORD& bytes) { return ReadMessage(*c, buf, n, bytes); });
  }

  BOOL WriteAny(const void* buf, DWORD n, DWORD* put, OVERLAPPED* ov) override {
    if (put) *put = 0;
    auto c = Current();
    if (!c) return Fail(ERROR_PIPE_NOT_CONNECTED);
    if (auto code = sim::Injected("WriteFile", Name(), n)) return Fail(*code);
    const ssize_t r = ::send(c->fd, buf, n, MSG_NOSIGNAL);
    const DWORD err = r < 0 ? (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ? ERROR_NO_DATA
                                                                                          : ERROR_GEN_FAILURE)
                            : ERROR_SUCCESS;
    if (err == ERROR_SUCCESS && put) *put = static_cast<DWORD>(r);
    if (ov) {
      ov->Internal = err == ERROR_SUCCESS ? 0 : err;
      ov->InternalHigh = err == ERROR_SUCCESS ? static_cast<ULONG_PTR>(r) : 0;
      if (ov->hEvent) SetEvent(ov->hEvent);
    }
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
  }

  // Returns once the peer has read everything sent (the socket's send queue is empty), the peer is
  // gone, or the wait was cancelled.
  BOOL Flush() override {
    auto c = Current();
    if (!c) return Fail(ERROR_PIPE_NOT_CONNECTED);
    {
      std::lock_guard<std::mutex> g(mutex_);
      ++flushing_;
    }
    DWORD err = ERROR_SUCCESS;
    {
      sim::BlockedOutsideClock outside;
      for (;;) {
        int queued = 0;
        if (::ioctl(c->fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
        pollfd p[2] = {{c->fd, POLLRDHUP, 0}, {c->cancel, POLLIN, 0}};
        const int r = ::poll(p, 2, 1);
        if (r > 0 && (p[1].revents & POLLIN)) {
          err = ERROR_OPERATION_ABORTED;
          break;
        }
        if (r > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
          err = ERROR_BROKEN_PIPE;
          break;
        }
      }
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (--flushing_ == 0 && pending_ == 0) Drain(c->cancel);
    }
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
  }

  BOOL Result(OVERLAPPED* ov, DWORD* bytes, BOOL wait) {
    if (!ov) return Fail(ERROR_INVALID_PARAMETER);
    ULONG_PTR status = Status(ov).load(std::memory_order_acquire);
    if (status == static_cast<ULONG_PTR>(STATUS_PENDING)) {
      if (!wait) return Fail(ERROR_IO_INCOMPLETE);
      while ((status = Status(ov).load(std::memory_order_acquire)) == static_cast<ULONG_PTR>(STATUS_PENDING))
        WaitForSingleObject(ov->hEvent, INFINITE);
    }
    if (bytes) *bytes = static_cast<DWORD>(ov->InternalHigh);
    const DWORD err = static_cast<DWORD>(status);
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
  }

  BOOL Cancel() {
    std::lock_guard<std::mutex> g(mutex_);
    if (pending_ == 0 && flushing_ == 0) return Fail(ERROR_NOT_FOUND);
    if (conn_) Signal(conn_->cancel);
    if (acceptCancel_ >= 0) Signal(acceptCancel_);
    return TRUE;
  }

 protected:
  std::shared_ptr<Conn> Current() {
    std::lock_guard<std::mutex> g(mutex_);
    return conn_;
  }

  // The status word of a pending operation, which the worker publishes while the caller may poll it.
  static std::atomic_ref<ULONG_PTR> Status(OVERLAPPED* ov) { return std::atomic_ref<ULONG_PTR>(ov->Internal); }

  // Runs `op` on the worker; the result lands in the OVERLAPPED and its event is set.
  BOOL StartOverlapped(OVERLAPPED* ov, std::function<DWORD(DWORD&)> op) {
    JoinWorker();
    ResetEvent(ov->hEvent);
    ov->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    ov->InternalHigh = 0;
    {
      std::lock_guard<std::mutex> g(mutex_);
      ++pending_;
    }
    HANDLE event = ov->hEvent;
    worker_ = std::thread([this, ov, event, op = std::move(op)] {
      DWORD bytes = 0;
      const DWORD err = op(bytes);
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (--pending_ == 0 && flushing_ == 0) {
          if (conn_) Drain(conn_->cancel);
          if (acceptCancel_ >= 0) Drain(acceptCancel_);
        }
      }
      // As on Windows: the byte count first, the status published last, the event after it.
      ov->InternalHigh = bytes;
      Status(ov).store(err, std::memory_order_release);
      SetEvent(event);
    });
    return Fail(ERROR_IO_PENDING);
  }

  void JoinWorker() {
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
      sim::BlockedOutsideClock outside;
      worker_.join();
    }
  }

  bool RestWaiting() {
    std::lock_guard<std::mutex> g(readMutex_);
    return !rest_.empty();
  }

  DWORD ReadMessage(Conn& c, void* buf, DWORD n, DWORD& got) {
    got = 0;
    if (auto code = sim::Injected("ReadFile", Name(), n)) return *code;
    std::vector<char> message;
    {
      std::lock_guard<std::mutex> g(readMutex_);
      if (!rest_.empty()) message.swap(rest_);
    }
    if (message.empty()) {
      const int ready = WaitReady(c.fd, c.cancel, POLLIN);
      if (ready == 0) return ERROR_OPERATION_ABORTED;
      if (ready < 0) return ERROR_BROKEN_PIPE;
      const ssize_t length = ::recv(c.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (length <= 0) return ERROR_BROKEN_PIPE;
      message.resize(static_cast<std::size_t>(length));
      if (::recv(c.fd, message.data(), message.size(), MSG_DONTWAIT) != length) return ERROR_BROKEN_PIPE;
    }
    const std::size_t take = std::min<std::size_t>(n, message.size());
    if (take) std::memcpy(buf, message.data(), take);
    got = static_cast<DWORD>(take);
    if (take < message.size()) {
      std::lock_guard<std::mutex> g(readMutex_);
      rest_.assign(message.begin() + static_cast<std::ptrdiff_t>(take), message.end());
      return ERROR_MORE_DATA;
    }
    return ERROR_SUCCESS;
  }

  std::mutex mutex_;
  std::shared_ptr<Conn> conn_;
  int acceptCancel_ = -1;
  int pending_ = 0;
  int flushing_ = 0;
  bool overlapped_ = false;
  std::thread worker_;
  std::mutex readMutex_;
  std::vector<char> rest_;
};

class ClientEnd final : public PipeEndBase {
 public:
  ClientEnd(std::shared_ptr<Conn> c, std::string name) : name_(std::move(name)) {
    conn_ = std::move(c);
    overlapped_ = true;
  }
  ~ClientEnd() override {
    if (conn_) ::shutdown(conn_->fd, SHUT_RDWR);
  }
  const char* Kind() const override { return "NamedPipeClient"; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class ServerEnd final : public PipeEndBase {
 public:
  ServerEnd(std::string key, std::string name, int listenFd, std::string instance, bool overlapped)
      : key_(std::move(key)), name_(std::move(name)), listen_(listenFd), instance_(std::move(instance)) {
    overlapped_ = overlapped;
    acceptCancel_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~ServerEnd() override {
    DropConnection();
    if (acceptCancel_ >= 0) Signal(acceptCancel_);
    JoinWorker();
    if (listen_ >= 0) ::close(listen_);
    if (acceptCancel_ >= 0) ::close(acceptCancel_);
    // Only our own instance; the pipe goes with its last one. Removed under the document's lock,
    // so a client's update cannot bring it back.
    try {
      Doc(StatePath(key_)).Update([&](nlohmann::json& j) {
        auto& list = Instances(j);
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (it->value("instance", "") != instance_) continue;
          list.erase(it);
          break;
        }
        if (list.empty()) {
          j = nlohmann::json::object();
          j["instances"] = nlohmann::json::array();
        }
      });
      std::error_code ec;
      fs::remove(SocketPath(key_, instance_), ec);
    } catch (const std::exception&) {
    }
  }

  const char* Kind() const override { return "NamedPipeServer"; }
  std::string Name() const override { return name_; }

  BOOL Connect(OVERLAPPED* ov) {
    if (auto code = sim::Injected("ConnectNamedPipe", name_)) return Fail(*code);
    if (Current()) return Fail(ERROR_PIPE_CONNECTED);
    Listen();
    // A client that came before the call.
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      const DWORD err = Accept();
      if (ov) {
        ov->Internal = err == ERROR_SUCCESS ? ERROR_PIPE_CONNECTED : err;
        ov->InternalHigh = 0;
      }
      return Fail(err == ERROR_SUCCESS ? ERROR_PIPE_CONNECTED : err);
    }
    if (ov) {
      if (!overlapped_ || !ov->hEvent) return Fail(ERROR_INVALID_PARAMETER);
      return StartOverlapped(ov, [this](DWORD&) { return WaitAndAccept(); });
    }
    const DWORD err = WaitAndAccept();
    return err == ERROR_SUCCESS ? TRUE : Fail(err);
  }

  BOOL Disconnect() {
    DropConnection();
    SetState("disconnected");
    return TRUE;
  }

  BOOL ClientPid(ULONG* pid) {
    auto c = Current();
    if (!c) return Fail(ERROR_PIPE_NOT_CONNECTED);
    *pid = c->peerPid;
    return TRUE;
  }

 private:
  DWORD WaitAndAccept() {
    const int ready = WaitReady(listen_, acceptCancel_, POLLIN);
    if (ready == 0) return ERROR_OPERATION_ABORTED;
    if (ready < 0) return ERROR_GEN_FAILURE;
    return Accept();
  }

  DWORD Accept() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return ERROR_PIPE_NOT_CONNECTED;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c->peerPid = static_cast<DWORD>(cred.pid);
    {
      std::lock_guard<std::mutex> g(mutex_);
      conn_ = c;
      std::lock_guard<std::mutex> r(readMutex_);
      rest_.clear();
    }
    // The connection itself was counted when the client made it (see OpenPipe).
    Doc(StatePath(key_)).Update([&](nlohmann::json& j) {
      auto* e = Entry(j, instance_);
      if (!e) return;
      (*e)["state"] = "connected";
      (*e)["clientPid"] = c->peerPid;
    });
    return ERROR_SUCCESS;
  }

  void DropConnection() {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> g(mutex_);
      c.swap(conn_);
    }
    if (c) {
      ::shutdown(c->fd, SHUT_RDWR);
      Signal(c->cancel);
    }
    std::lock_guard<std::mutex> r(readMutex_);
    rest_.clear();
  }

  // Listening, unless a client opened the instance before this connect: that client marked it
  // connected and waits to be accepted. Clients open under the document's lock, so no other can
  // come between the look at the queue and the state.
  void Listen() {
    try {
      Doc(StatePath(key_)).Update([&](nlohmann::json& j) {
        auto* e = Entry(j, instance_);
        if (!e) return;
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return;
        (*e)["state"] = "listening";
        e->erase("clientPid");
      });
    } catch (const std::exception&) {
    }
  }

  void SetState(const char* state) {
    try {
      Doc(StatePath(key_)).Update([&](nlohmann::json& j) {
        auto* e = Entry(j, instance_);
        if (!e) return;
        (*e)["state"] = state;
        e->erase("clientPid");
      });
    } catch (const std::exception&) {
    }
  }

  std::string key_;
  std::string name_;
  int listen_ = -1;
  std::string instance_;
};

std::atomic<std::uint64_t> g_instances{0};

std::optional<std::string> DaclTextOf(const SECURITY_ATTRIBUTES* sa) {
  if (sa && sa->lpSecurityDescriptor) {
    auto dacl = detail::ReadAnyDescriptorDacl(sa->lpSecurityDescriptor);
    if (!dacl) return std::nullopt;
    if (!*dacl) return std::string("D:NO_ACCESS_CONTROL");
    return detail::DaclToSddl(**dacl);
  }
  return "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + sim::CurrentToken().user + ")(A;;FR;;;WD)";
}

}  // namespace

HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD, DWORD, DWORD,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (auto code = sim::Injected("CreateNamedPipeW", lpName)) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  const std::string key = KeyOf(lpName);
  if (key.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if ((dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 || !(dwPipeMode & PIPE_TYPE_MESSAGE) || (dwPipeMode & PIPE_NOWAIT) ||
      nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto dacl = DaclTextOf(lpSecurityAttributes);
  if (!dacl) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return INVALID_HANDLE_VALUE;
  }
  std::error_code ec;
  fs::create_directories(sim::Root() / "pipe", ec);
  const std::string instance = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++g_instances);
  const fs::path sock = SocketPath(key, instance);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.string().size() >= sizeof addr.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(addr.sun_path, sock.c_str(), sock.string().size() + 1);

  // A further instance opens the existing pipe for FILE_CREATE_PIPE_INSTANCE and the directions of
  // its open mode, checked against the pipe's DACL (the first instance's; later descriptors are
  // not used).
  const sim::TokenState me = sim::CurrentToken();
  const bool elevated = me.elevated || me.user == sim::kLocalSystemSid;
  const bool interactive = me.session != 0 && me.session == sim::Console().session;
  DWORD wanted = FILE_CREATE_PIPE_INSTANCE | SYNCHRONIZE;
  if (dwOpenMode & PIPE_ACCESS_INBOUND) wanted |= GENERIC_READ;
  if (dwOpenMode & PIPE_ACCESS_OUTBOUND) wanted |= GENERIC_WRITE;

  // Why a further instance of the existing pipe `j` is refused, or ERROR_SUCCESS.
  auto refused = [&](const nlohmann::json& j) -> DWORD {
    if (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return ERROR_ACCESS_DENIED;  // the name exists
    auto pipeDacl = detail::ParseDaclSddl(j.value("sddl", ""));
    if (!pipeDacl || !detail::DaclGrants(*pipeDacl, me.user, elevated, interactive, wanted)) return ERROR_ACCESS_DENIED;
    // Every instance the first allowed exists.
    if (j["instances"].size() >= j.value("maxInstances", 1u)) return ERROR_PIPE_BUSY;
    return ERROR_SUCCESS;
  };
  // Refused while the pipe's servers live: answered from the document as last read, so that a
  // process creating the name in a loop does not hold up its server.
  {
    const nlohmann::json seen = Doc(StatePath(key)).Read();
    if (LiveInstances(seen)) {
      if (const DWORD code = refused(seen)) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
      }
    }
  }

  int fd = -1;
  DWORD err = ERROR_SUCCESS;
  Doc(StatePath(key)).Update([&](nlohmann::json& j) {
    Prune(j, key);
    if (!j["instances"].empty() && (err = refused(j)) != ERROR_SUCCESS) return;
    fs::remove(sock, ec);
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      err = ERROR_GEN_FAILURE;
      return;
    }
    if (j["instances"].empty()) {
      const nlohmann::json fresh{{"name", ToUtf8(lpName)},
                                 {"sddl", *dacl},
                                 {"maxInstances", nMaxInstances},
                                 {"remoteRefused", 0},
                                 {"instances", nlohmann::json::array()}};
      j = fresh;
    }
    j["instances"].push_back(nlohmann::json{{"instance", instance},
                                            {"serverPid", GetCurrentProcessId()},
                                            {"state", "listening"},
                                            {"rejectRemote", (dwPipeMode & PIPE_REJECT_REMOTE_CLIENTS) != 0},
                                            {"connections", nlohmann::json::array()}});
  });
  if (err != ERROR_SUCCESS) {
    if (fd >= 0) ::close(fd);
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return sim::InsertHandle(
      std::make_shared<ServerEnd>(key, ToUtf8(lpName), fd, instance, (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0));
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, OVERLAPPED* lpOverlapped) {
  auto s = sim::LookupHandleAs<ServerEnd>(hNamedPipe);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  return s->Connect(lpOverlapped);
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
  auto s = sim::LookupHandleAs<ServerEnd>(hNamedPipe);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  return s->Disconnect();
}

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId) {
  if (!ClientProcessId) return Fail(ERROR_INVALID_PARAMETER);
  auto s = sim::LookupHandleAs<ServerEnd>(Pipe);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (auto code = sim::Injected("GetNamedPipeClientProcessId", s->Name())) return Fail(*code);
  return s->ClientPid(ClientProcessId);
}

BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped, DWORD* lpNumberOfBytesTransferred, BOOL bWait) {
  auto e = sim::LookupHandleAs<PipeEndBase>(hFile);
  if (!e) return Fail(ERROR_INVALID_HANDLE);
  return e->Result(lpOverlapped, lpNumberOfBytesTransferred, bWait);
}

BOOL CancelIoEx(HANDLE hFile, OVERLAPPED*) {
  auto e = sim::LookupHandleAs<PipeEndBase>(hFile);
  if (!e) return Fail(ERROR_INVALID_HANDLE);
  return e->Cancel();
}

namespace sim {

std::shared_ptr<KernelObject> OpenPipe(std::u16string_view name, DWORD access, DWORD& lastError) {
  const std::string key = KeyOf(name);
  if (key.empty()) {
    lastError = ERROR_INVALID_NAME;
    return nullptr;
  }
  const TokenState me = CurrentToken();
  const ConsoleState console = Console();
  const bool elevated = me.elevated || me.user == kLocalSystemSid;
  const bool interactive = me.session != 0 && me.session == console.session;
  // Every instance of live servers in use, and the DACL admits us: busy, answered from the document
  // as last read, so that clients retrying in a loop do not hold up the server making the next.
  {
    const nlohmann::json seen = Doc(StatePath(key)).Read();
    if (LiveInstances(seen)) {
      bool busy = true;
      for (const auto& e : seen["instances"]) busy = busy && e.value("state", "") != "listening";
      auto dacl = detail::ParseDaclSddl(seen.value("sddl", ""));
      if (busy && dacl && detail::DaclGrants(*dacl, me.user, elevated, interactive, access)) {
        lastError = ERROR_PIPE_BUSY;
        return nullptr;
      }
    }
  }
  std::shared_ptr<Conn> conn;
  lastError = ERROR_SUCCESS;
  Doc(StatePath(key)).Update([&](nlohmann::json& j) {
    Prune(j, key);
    auto& list = j["instances"];
    if (list.empty()) {
      lastError = ERROR_FILE_NOT_FOUND;
      return;
    }
    auto dacl = detail::ParseDaclSddl(j.value("sddl", ""));
    if (!dacl || !detail::DaclGrants(*dacl, me.user, elevated, interactive, access)) {
      lastError = ERROR_ACCESS_DENIED;
      return;
    }
    nlohmann::json* free = nullptr;
    for (auto& e : list)
      if (e.value("state", "") == "listening") {
        free = &e;
        break;
      }
    if (!free) {
      lastError = ERROR_PIPE_BUSY;
      return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = SocketPath(key, free->value("instance", "")).string();
    if (path.size() >= sizeof addr.sun_path) {
      lastError = ERROR_FILE_NOT_FOUND;
      return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto c = std::make_shared<Conn>();
    c->fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    c->cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->fd < 0 || ::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      lastError = errno == EAGAIN ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
      return;
    }
    // Connected now, as a client's open completes the server's wait at once: counted here, in the
    // order the clients came, whether or not the server gets round to its side.
    const DWORD pid = GetCurrentProcessId();
    (*free)["state"] = "connected";
    (*free)["clientPid"] = pid;
    (*free)["connections"].push_back(pid);
    // Beside the instance, a journal that outlives it.
    Doc(JournalPath(key)).Update([&](nlohmann::json& journal) {
      journal["connections"].push_back(pid);
    });
    conn = std::move(c);
  });
  if (!conn) return nullptr;
  return std::make_shared<ClientEnd>(std::move(conn), ToUtf8(name));
}

}  // namespace sim

namespace detail::pipes {

// For the control side: a connection attempt from another machine. It would take a listening
// instance that admits remote clients; it is refused (and counted) when every instance refuses them.
DWORD RefuseOrAcceptRemote(std::u16string_view name) {
  const std::string key = KeyOf(name);
  DWORD result = ERROR_FILE_NOT_FOUND;
  if (key.empty()) return result;
  Doc(StatePath(key)).Update([&](nlohmann::json& j) {
    Prune(j, key);
    const auto& list = j["instances"];
    if (list.empty()) return;
    bool admits = false;
    for (const auto& e : list) admits = admits || !e.value("rejectRemote", false);
    if (admits) {
      result = ERROR_SUCCESS;
    } else {
      j["remoteRefused"] = j.value("remoteRefused", 0) + 1;
      result = ERROR_ACCESS_DENIED;
    }
  });
  return result;
}

std::vector<DWORD> ConnectionJournal(std::u16string_view name) {
  const std::string key = KeyOf(name);
  if (key.empty()) return {};
  auto j = Doc(JournalPath(key)).Read();
  return j.value("connections", std::vector<DWORD>{});
}

// The pipe with its instances, and the one-instance view older callers read: the first instance's
// server and remote flag, "state" listening when any instance listens (else connected when any is
// connected), the first connected instance's client, and every instance's connections.
nlohmann::json InstanceDocument(std::u16string_view name) {
  const std::string key = KeyOf(name);
  if (key.empty()) return nullptr;
  auto j = Doc(StatePath(key)).Read();
  if (!j.is_object() || !j.contains("instances") || !j["instances"].is_array()) return nullptr;
  auto& list = j["instances"];
  for (auto it = list.begin(); it != list.end();)
    it = Alive(it->value("serverPid", 0u)) ? it + 1 : list.erase(it);
  if (list.empty()) return nullptr;
  bool listening = false, connected = false;
  nlohmann::json connections = nlohmann::json::array();
  for (const auto& e : list) {
    const std::string state = e.value("state", "");
    listening = listening || state == "listening";
    if (state == "connected" && !connected && e.contains("clientPid")) j["clientPid"] = e["clientPid"];
    connected = connected || state == "connected";
    for (const auto& pid : e.value("connections", nlohmann::json::array())) connections.push_back(pid);
  }
  j["serverPid"] = list.front().value("serverPid", 0u);
  j["rejectRemote"] = list.front().value("rejectRemote", false);
  j["state"] = listening ? "listening" : connected ? "connected" : "disconnected";
  j["connections"] = connections;
  return j;
}

}  // namespace detail::pipes

}  // namespace w32
