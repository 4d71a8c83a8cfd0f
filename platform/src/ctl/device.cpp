#include "w32/ctl/device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "../internal/access_internal.h"
#include "../internal/device_internal.h"
#include "w32/errors.h"
#include "w32/process.h"

namespace w32::ctl {

namespace {

// Beyond the largest request a driver takes (a few hundred bytes in, a kilobyte out): refused
// before anything is allocated.
constexpr std::uint32_t kMaxRequestBytes = 64 * 1024;

struct Server {
  int listenFd = -1;
  std::filesystem::path path;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable idle;
  // Connections still served: their descriptors, so that StopServing can end them. Each
  // connection's thread closes its descriptor and leaves when its peer goes.
  std::set<int> open;
  std::atomic<bool> stopping{false};
};

std::mutex g_serversMutex;
std::map<std::u16string, std::unique_ptr<Server>> g_servers;

std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

// Reads and drops `n` bytes of a request that is not taken.
bool Skip(int fd, std::uint64_t n) {
  std::uint8_t buf[4096];
  while (n) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    if (!sim::RecvAll(fd, buf, k)) return false;
    n -= k;
  }
  return true;
}

bool SendReply(int fd, const DeviceReply& r, std::uint32_t outputSize) {
  std::uint64_t info = NT_SUCCESS(r.status) ? std::min<std::uint64_t>({r.information, outputSize, r.output.size()}) : 0;
  std::vector<std::uint8_t> out(12 + info);
  std::memcpy(out.data(), &r.status, 4);
  std::memcpy(out.data() + 4, &info, 8);
  if (info) std::memcpy(out.data() + 12, r.output.data(), info);
  return sim::SendAll(fd, out.data(), out.size());
}

thread_local DWORD t_requester = 0;

void ServeConnection(int fd, const DeviceHandler& handler) {
  ucred cred{};
  socklen_t len = sizeof cred;
  bool allowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                 sim::access::ProcessMayUseDisplayObjects(static_cast<DWORD>(cred.pid));
  t_requester = static_cast<DWORD>(cred.pid);
  for (;;) {
    std::uint32_t head[3];
    if (!sim::RecvAll(fd, head, sizeof head)) break;
    DeviceReply r;
    if (!allowed || head[1] > kMaxRequestBytes || head[2] > kMaxRequestBytes) {
      // Answered at once; the input, if the peer sends it, is read past unkept.
      r.status = allowed ? STATUS_INVALID_PARAMETER : STATUS_ACCESS_DENIED;
      if (!SendReply(fd, r, 0) || !Skip(fd, head[1])) break;
      continue;
    }
    std::vector<std::uint8_t> input(head[1]);
    if (head[1] && !sim::RecvAll(fd, input.data(), input.size())) break;
    try {
      r = handler(head[0], input, head[2]);
    } catch (...) {
      r.status = static_cast<NTSTATUS>(0xC00000E5u);
    }
    if (!SendReply(fd, r, head[2])) break;
  }
}

}  // namespace

DWORD Devices::RequesterPid() { return t_requester ? t_requester : GetCurrentProcessId(); }

void Devices::Register(const std::u16string& name, DeviceHandler handler) { sim::RegisterEndpoint(name, std::move(handler)); }
void Devices::Unregister(const std::u16string& name) { sim::UnregisterEndpoint(name); }

bool Devices::Serve(const std::u16string& name, DeviceHandler handler) {
  std::lock_guard lk(g_serversMutex);
  if (g_servers.count(Lower(name))) return false;
  auto s = std::make_unique<Server>();
  s->path = sim::DeviceSocketPath(name);
  std::error_code ec;
  std::filesystem::create_directories(s->path.parent_path(), ec);
  std::filesystem::remove(s->path, ec);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = s->path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  s->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd < 0) return false;
  if (bind(s->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s->listenFd, SOMAXCONN) != 0) {
    close(s->listenFd);
    return false;
  }
  Server* raw = s.get();
  raw->acceptor = std::thread([raw, handler] {
    for (;;) {
      int fd = accept4(raw->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (raw->stopping) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      std::lock_guard lk(raw->mutex);
      if (raw->stopping) {
        close(fd);
        break;
      }
      raw->open.insert(fd);
      // Detached: nothing is left of a connection once its peer has gone. StopServing waits
      // for the last one.
      std::thread([raw, fd, handler] {
        ServeConnection(fd, handler);
        std::lock_guard lk(raw->mutex);
        raw->open.erase(fd);
        close(fd);
        raw->idle.notify_all();
      }).detach();
    }
  });
  g_servers[Lower(name)] = std::move(s);
  return true;
}

void Devices::StopServing(const std::u16string& name) {
  std::unique_ptr<Server> s;
  {
    std::lock_guard lk(g_serversMutex);
    auto it = g_servers.find(Lower(name));
    if (it == g_servers.end()) return;
    s = std::move(it->second);
    g_servers.erase(it);
  }
  s->stopping = true;
  shutdown(s->listenFd, SHUT_RDWR);
  if (s->acceptor.joinable()) s->acceptor.join();
  close(s->listenFd);
  std::error_code ec;
  std::filesystem::remove(s->path, ec);
  std::unique_lock lk(s->mutex);
  for (int fd : s->open) shutdown(fd, SHUT_RDWR);
  s->idle.wait(lk, [&] { return s->open.empty(); });
}

}  // namespace w32::ctl
