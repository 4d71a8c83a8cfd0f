// The message channel of a real process: a socket `proc/<pid>.sock` in the sim root on which
// other processes hand over posts to its windows, title changes and the WM_WINDOWPOSCHANGED of a
// move they made. One JSON command per connection; the listener puts each on the owning thread.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/window_hooks.h"
#include "w32/sim/blocking.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/sim/threadlabel.h"
#include "w32/window.h"

namespace w32::detail {
namespace {

using json = nlohmann::json;
constexpr std::size_t kMaxCommand = 64 * 1024;

std::filesystem::path ChannelPath(DWORD pid) { return sim::Root() / "proc" / (std::to_string(pid) + ".sock"); }

bool Address(const std::filesystem::path& path, sockaddr_un* addr) {
  std::string p = path.string();
  if (p.size() >= sizeof(addr->sun_path)) return false;
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Only windows of this process are addressed; anything else in a command is ignored.
void Deliver(const json& cmd) {
  const std::string op = cmd.value("op", std::string());
  HWND hwnd = reinterpret_cast<HWND>(cmd.value("hwnd", std::uintptr_t{0}));
  if (!LocalWindowPerMonitorDpi(hwnd)) return;
  if (op == "post") {
    UINT msg = cmd.value("msg", UINT{0});
    PostMessageW(hwnd, msg, static_cast<WPARAM>(cmd.value("wParam", std::uint64_t{0})),
                 static_cast<LPARAM>(cmd.value("lParam", std::int64_t{0})));
  } else if (op == "settext") {
    auto text = std::make_shared<std::u16string>(sim::Widen(cmd.value("text", std::string())));
    NotifyLocal(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text->c_str()), text);
  } else if (op == "windowposchanged") {
    auto wp = std::make_shared<WINDOWPOS>();
    wp->hwnd = hwnd;
    wp->hwndInsertAfter = reinterpret_cast<HWND>(cmd.value("after", std::intptr_t{0}));
    wp->x = cmd.value("x", 0);
    wp->y = cmd.value("y", 0);
    wp->cx = cmd.value("cx", 0);
    wp->cy = cmd.value("cy", 0);
    wp->flags = cmd.value("flags", UINT{0});
    NotifyLocal(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(wp.get()), wp);
  }
}

void Serve(int listener) {
  sim::SetThreadLabel("w32-channel");
  for (;;) {
    int fd = -1;
    {
      sim::BlockedOutsideClock outside;
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string data(kMaxCommand, '\0');
    ssize_t n = 0;
    {
      sim::BlockedOutsideClock outside;
      n = ::recv(fd, data.data(), data.size(), 0);
    }
    ::close(fd);
    if (n <= 0) continue;
    data.resize(static_cast<std::size_t>(n));
    json cmd = json::parse(data, nullptr, false);
    if (cmd.is_object()) Deliver(cmd);
  }
}

}  // namespace

void StartChannel() {
  // One listener per sim root the process has windows in (tests switch roots).
  static std::mutex m;
  static auto* started = new std::set<std::string>;
  auto path = ChannelPath(static_cast<DWORD>(::getpid()));
  std::lock_guard lk(m);
  if (!started->insert(path.string()).second) return;
  sockaddr_un addr;
  if (!Address(path, &addr)) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::remove(path, ec);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Programs of the same user only, as windows of one desktop.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(addr.sun_path, 0600) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  std::thread(Serve, fd).detach();
}

bool ChannelSend(DWORD pid, const std::string& command) {
  if (!pid || command.size() > kMaxCommand) return false;
  sockaddr_un addr;
  if (!Address(ChannelPath(pid), &addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size());
  ::close(fd);
  return ok;
}

}  // namespace w32::detail
