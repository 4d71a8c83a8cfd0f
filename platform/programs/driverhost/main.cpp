// w32sim-driverhost: loads a user-mode display driver (its DriverEntry), plays the operating
// system's side of IddCx/UMDF for it, serves its control device on the sim root's device socket
// and takes commands (swap chains, frames, journal) on driverhost/control.sock.
//
//   w32sim-driverhost [--driver <path.so>] [--framework-minor N] [--[no-]follow-topology]
//                     [--driver-desc text] [--driver-version text]
//
// By default the host follows the topology: a monitor whose path becomes active gets a swap chain,
// one whose path stops being active gives it back ("assign"/"unassign" commands do it by hand).
// Prints "READY" on stdout once the device is served; "FAILED 0x........" and exit 1 when the
// driver does not start.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "w32/ctl/device.h"
#include "w32/ctl/driverhost.h"
#include "w32/errors.h"
#include "w32/sim/root.h"

using namespace w32;
using json = nlohmann::json;

namespace {

std::mutex g_stopMutex;
std::condition_variable g_stopCv;
bool g_stop = false;

void RequestStop() {
  std::lock_guard lk(g_stopMutex);
  g_stop = true;
  g_stopCv.notify_all();
}

// A control line may be at most this long; larger frames than this per side are refused.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr UINT kMaxFrameSide = 16384;

ctl::HostFrame FrameFrom(const json& j) {
  ctl::HostFrame f;
  f.width = j.value("width", 0u);
  f.height = j.value("height", 0u);
  if (f.width > kMaxFrameSide || f.height > kMaxFrameSide) throw std::invalid_argument("frame too large");
  f.pixels.assign(static_cast<std::size_t>(f.width) * f.height * 4, 0);
  auto paint = [&](UINT l, UINT t, UINT r, UINT b, const json& c) {
    std::uint8_t px[4] = {c.at(0).get<std::uint8_t>(), c.at(1).get<std::uint8_t>(), c.at(2).get<std::uint8_t>(),
                          c.at(3).get<std::uint8_t>()};
    for (UINT y = t; y < b && y < f.height; ++y)
      for (UINT x = l; x < r && x < f.width; ++x) std::memcpy(&f.pixels[(static_cast<std::size_t>(y) * f.width + x) * 4], px, 4);
  };
  if (j.contains("fill")) paint(0, 0, f.width, f.height, j["fill"]);
  if (j.contains("rects"))
    for (auto& r : j["rects"])  // [left, top, right, bottom, [b, g, r, a]]
      paint(r.at(0).get<UINT>(), r.at(1).get<UINT>(), r.at(2).get<UINT>(), r.at(3).get<UINT>(), r.at(4));
  if (j.contains("dirty"))
    for (auto& d : j["dirty"])
      f.dirty.push_back(RECT{d.at(0).get<LONG>(), d.at(1).get<LONG>(), d.at(2).get<LONG>(), d.at(3).get<LONG>()});
  return f;
}

json Handle(const json& cmd) {
  std::string c = cmd.value("cmd", "");
  UINT connector = cmd.value("connector", 0u);
  if (c == "monitors") return json{{"monitors", ctl::DriverHost::Monitors()}};
  if (c == "assign") return json{{"status", ctl::DriverHost::AssignSwapChain(connector)}};
  if (c == "unassign") return json{{"status", ctl::DriverHost::UnassignSwapChain(connector)}};
  if (c == "present") return json{{"ok", ctl::DriverHost::Present(connector, FrameFrom(cmd))}};
  if (c == "waitFinished") {
    bool ok = ctl::DriverHost::WaitFramesFinished(connector, cmd.value("count", 1ull),
                                                  std::chrono::milliseconds(cmd.value("guardMs", 10000)));
    return json{{"ok", ok}, {"finished", ctl::DriverHost::FramesFinished(connector)}};
  }
  if (c == "waitSwapChainDeleted")
    return json{{"ok", ctl::DriverHost::WaitSwapChainDeleted(connector, std::chrono::milliseconds(cmd.value("guardMs", 10000)))}};
  if (c == "statistics") {
    json out = json::array();
    for (auto& s : ctl::DriverHost::Statistics(connector))
      out.push_back({{"finished", s.finishedFrames}, {"status", static_cast<int>(s.status)}});
    return json{{"statistics", out}};
  }
  if (c == "acquireResult") {
    ctl::DriverHost::SetAcquireResult(connector, cmd.value("hr", 0), cmd.value("sticky", false));
    return json{{"ok", true}};
  }
  if (c == "follow") {
    ctl::DriverHost::FollowTopology(cmd.value("on", true));
    return json{{"ok", true}};
  }
  if (c == "journal") return json{{"lines", ctl::DriverHost::Journal()}};
  if (c == "stop") {
    RequestStop();
    return json{{"ok", true}};
  }
  return json{{"error", "unknown command"}};
}

// Replies with bytes of a bad line in them stay valid JSON.
void Reply(int fd, const json& reply) {
  std::string out = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// Only processes of the host's own user may command it.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void ServeControl(int fd) {
  std::string line;
  bool tooLong = false;  // the rest of an overlong line is dropped up to its end
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = buf[i];
      if (ch != '\n') {
        if (line.size() < kMaxLine) {
          line.push_back(ch);
        } else {
          tooLong = true;
        }
        continue;
      }
      json reply;
      if (tooLong) {
        reply = json{{"error", "line too long"}};
      } else {
        try {
          reply = Handle(json::parse(line));
        } catch (const std::exception& e) {
          reply = json{{"error", e.what()}};
        }
      }
      Reply(fd, reply);
      line.clear();
      tooLong = false;
    }
  }
  close(fd);
}

ctl::DeviceReply ForwardToDriver(DWORD code, const std::vector<std::uint8_t>& in, std::uint32_t outSize) {
  auto r = ctl::DriverHost::Control(code, in.data(), in.size(), outSize);
  return ctl::DeviceReply{r.status, r.information, std::move(r.output)};
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the signal thread
  // below takes SIGTERM/SIGINT.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::string driverPath;
  std::string driverDesc = "Virelith Virtual Display";
  std::string driverVersion = "1.1.14";
  bool follow = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--driver" && i + 1 < argc) {
      driverPath = argv[++i];
    } else if (a == "--framework-minor" && i + 1 < argc) {
      ctl::DriverHost::SetFrameworkVersion(static_cast<UINT>(std::stoul(argv[++i])));
    } else if (a == "--driver-desc" && i + 1 < argc) {
      driverDesc = argv[++i];
    } else if (a == "--driver-version" && i + 1 < argc) {
      driverVersion = argv[++i];
    } else if (a == "--follow-topology") {
      follow = true;
    } else if (a == "--no-follow-topology") {
      follow = false;
    } else {
      std::fprintf(stderr, "usage: %s [--driver path] [--framework-minor N] [--[no-]follow-topology]\n", argv[0]);
      return 2;
    }
  }
  if (driverPath.empty()) {
    driverPath = (std::filesystem::path(argv[0]).parent_path() / "libVirelithVirtualDisplay.so").string();
  }
  void* lib = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::printf("FAILED %s\n", dlerror());
    std::fflush(stdout);
    return 1;
  }
  auto entry = reinterpret_cast<ctl::DriverEntryFn>(dlsym(lib, "DriverEntry"));
  if (!entry) {
    std::printf("FAILED no DriverEntry\n");
    std::fflush(stdout);
    return 1;
  }
  // What the driver's installation leaves in the display class.
  ctl::DriverHost::Install(driverDesc, driverVersion);
  NTSTATUS s = ctl::DriverHost::Start(entry);
  if (!NT_SUCCESS(s)) {
    std::printf("FAILED 0x%08X\n", static_cast<unsigned>(s));
    std::fflush(stdout);
    return 1;
  }
  auto links = ctl::DriverHost::SymbolicLinks();
  for (auto& l : links) ctl::Devices::Serve(l, ForwardToDriver);
  if (follow) ctl::DriverHost::FollowTopology(true);

  // The control socket.
  std::filesystem::path ctlPath = ctl::DriverHost::ControlSocketPath();
  std::error_code ec;
  std::filesystem::create_directories(ctlPath.parent_path(), ec);
  std::filesystem::remove(ctlPath, ec);
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ctlPath.c_str(), sizeof addr.sun_path - 1);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, SOMAXCONN) != 0) {
    std::printf("FAILED control socket\n");
    std::fflush(stdout);
    return 1;
  }
  std::atomic<bool> closing{false};
  std::thread acceptor([&] {
    for (;;) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (closing) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      if (!SameUser(fd)) {
        close(fd);
        continue;
      }
      // A client still connected at the end keeps its thread; the process ends regardless.
      std::thread(ServeControl, fd).detach();
    }
  });

  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    RequestStop();
  });
  signals.detach();

  std::printf("READY\n");
  std::fflush(stdout);
  {
    std::unique_lock lk(g_stopMutex);
    g_stopCv.wait(lk, [] { return g_stop; });
  }
  for (auto& l : links) ctl::Devices::StopServing(l);
  ctl::DriverHost::Stop();
  closing = true;
  shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  close(lfd);
  std::filesystem::remove(ctlPath, ec);
  std::fflush(stdout);
  _exit(0);
}
