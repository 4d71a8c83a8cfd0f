// Plays the 3D client towards the watchdog. Installed under the client's name, it follows the
// script `peer/script.json` of the sim root:
//   {"commands": [{"name": "CycleGlassesUSB", "data": "…", "processId": "…" (default: own pid),
//                  "restartArgs": "…" (RestartVirelith: Data holds its own path and these)}],
//    "go": true (before the first command, wait for `peer/<pid>.go`, at most 60 s),
//    "then": "stay" | "exit"}
// Each command is one connection (retried while the pipe is busy or absent, at most 60 s), the
// next opened as soon as the last is closed; the replies of "RestartVirelith" and
// "CycleGlassesUSB" are read. What happened goes to `peer/<pid>.json` once all are sent:
// {"argv", "replies", "slowestMs" (the longest exchange, from the first open to the close),
// "done"}.
//
// Hostile modes, each until `peer/stop` exists:
//   --squat <sid>   once its token names <sid>, creates "\\.\pipe\Vigilor" over and over (any
//                   instance it gets is held for 20 ms); `peer/<pid>.json`: {"attempts", "made",
//                   "errors" (code → count)}
//   --hold          connects and never writes; when cut off, connects again; {"connections", "cutOff"}
//   --silent <n>    opens <n> connections that write nothing and keeps them, each with a read
//                   pending; {"connections", "cut" (the indexes of those cut off, in that order)}
//   --burst <n>     opens <n> connections that write nothing, then closes them all at once, over
//                   and over; {"bursts", "connections"}
//   --no-read <ms>  connects, sends a command that has a reply and never reads it, closes after
//                   <ms> and connects again; the command is refused (its "ProcessId" is "0"), so it
//                   has no effect, but it is answered; {"connections"}
//   --churn         connects and closes at once, in a tight loop; {"connections"}
// and one that stays once done:
//   --cycle <n>     once `peer/<pid>.go` exists, <n> connections, in turn: closed at once, a message
//                   without a reply, a command whose reply it never reads, a command whose reply it
//                   reads; {"connections", "answered", "done"}; then it stays until `peer/stop`
//
// In every mode the program ends when the process that started it ends, so that a test killed on
// its time-out leaves none behind.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/module.h"
#include "w32/pipe.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\Vigilor";
// Refused by the server's sender check, so it has no effect, but it is answered.
constexpr char kRefusedRequest[] = R"({"Name":"CycleGlassesUSB","ProcessId":"0"})";

// Ends this process once the one that started it has ended (at once when it already has).
void EndWithParent() {
  const char* env = std::getenv("W32SIM_PARENT_PID");
  const pid_t parent = env ? static_cast<pid_t>(std::atol(env)) : ::getppid();
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  // Checked after the open: a parent gone before it had us re-parented, and its id may be reused.
  if (fd < 0 || ::getppid() != parent) ::_exit(0);
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
}

bool Stopped() { return std::filesystem::exists(w32::sim::Root() / "peer" / "stop"); }

w32::HANDLE Open(w32::DWORD flags = 0) {
  return w32::CreateFileW(kPipe, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, flags,
                          nullptr);
}

bool Write(w32::HANDLE h, const std::string& text) {
  w32::DWORD n = 0;
  return w32::WriteFile(h, text.data(), static_cast<w32::DWORD>(text.size()), &n, nullptr) != 0;
}

// Retries at once while the pipe is busy or absent, as a client waiting in WaitNamedPipe would,
// for at most 60 s.
w32::HANDLE Connect(w32::DWORD flags = 0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    w32::HANDLE h = Open(flags);
    if (h != w32::INVALID_HANDLE_VALUE) return h;
    const w32::DWORD err = w32::GetLastError();
    if ((err != w32::ERROR_PIPE_BUSY && err != w32::ERROR_FILE_NOT_FOUND) || std::chrono::steady_clock::now() > until)
      return h;
    std::this_thread::yield();
  }
}

int Squat(const std::string& sid, w32::sim::SharedJson& out) {
  while (w32::sim::CurrentToken().user != sid) {
    if (Stopped()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  long attempts = 0, made = 0;
  std::map<std::string, long> errors;
  auto publish = [&] {
    out.Update([&](nlohmann::json& j) {
      j["attempts"] = attempts;
      j["made"] = made;
      j["errors"] = errors;
    });
  };
  while (!Stopped()) {
    w32::HANDLE h = w32::CreateNamedPipeW(kPipe, w32::PIPE_ACCESS_DUPLEX,
                                          w32::PIPE_TYPE_MESSAGE | w32::PIPE_READMODE_MESSAGE,
                                          w32::PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    ++attempts;
    if (h != w32::INVALID_HANDLE_VALUE) {
      ++made;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      w32::CloseHandle(h);
    } else {
      ++errors[std::to_string(w32::GetLastError())];
    }
    if (attempts % 20 == 0) publish();
  }
  publish();
  return 0;
}

int Hold(w32::sim::SharedJson& out) {
  long connections = 0, cutOff = 0;
  while (!Stopped()) {
    w32::HANDLE h = Open();
    if (h == w32::INVALID_HANDLE_VALUE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++connections;
    out.Update([&](nlohmann::json& j) { j["connections"] = connections; });
    char buf[16];
    w32::DWORD n = 0;
    while (w32::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
    }
    w32::CloseHandle(h);
    ++cutOff;
    out.Update([&](nlohmann::json& j) { j["cutOff"] = cutOff; });
  }
  return 0;
}

int Silent(int count, w32::sim::SharedJson& out) {
  struct Held {
    w32::HANDLE pipe = w32::INVALID_HANDLE_VALUE;
    w32::OVERLAPPED ov{};
    char buf[16];
    bool cut = false;
  };
  std::vector<Held> held(static_cast<std::size_t>(count));
  for (auto& h : held) {
    h.pipe = Connect(w32::FILE_FLAG_OVERLAPPED);
    h.ov.hEvent = w32::CreateEventW(nullptr, w32::TRUE, w32::FALSE, nullptr);
    w32::DWORD n = 0;
    h.cut = w32::ReadFile(h.pipe, h.buf, sizeof h.buf, &n, &h.ov) || w32::GetLastError() != w32::ERROR_IO_PENDING;
  }
  nlohmann::json cut = nlohmann::json::array();
  for (std::size_t i = 0; i < held.size(); ++i)
    if (held[i].cut) cut.push_back(i);
  auto publish = [&] {
    out.Update([&](nlohmann::json& j) {
      j["connections"] = count;
      j["cut"] = cut;
    });
  };
  publish();
  while (!Stopped()) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      w32::DWORD n = 0;
      if (held[i].cut || (!w32::GetOverlappedResult(held[i].pipe, &held[i].ov, &n, w32::FALSE) &&
                          w32::GetLastError() == w32::ERROR_IO_INCOMPLETE))
        continue;
      held[i].cut = true;
      cut.push_back(i);
      publish();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

int Burst(int count, w32::sim::SharedJson& out) {
  long bursts = 0, connections = 0;
  std::vector<w32::HANDLE> open;
  while (!Stopped()) {
    while (static_cast<int>(open.size()) < count && !Stopped()) {
      w32::HANDLE h = Open();
      if (h == w32::INVALID_HANDLE_VALUE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      open.push_back(h);
      ++connections;
    }
    for (w32::HANDLE h : open) w32::CloseHandle(h);
    open.clear();
    ++bursts;
    out.Update([&](nlohmann::json& j) {
      j["bursts"] = bursts;
      j["connections"] = connections;
    });
  }
  return 0;
}

int NoRead(int holdMs, w32::sim::SharedJson& out) {
  long connections = 0;
  while (!Stopped()) {
    w32::HANDLE h = Open();
    if (h == w32::INVALID_HANDLE_VALUE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Write(h, kRefusedRequest);
    ++connections;
    out.Update([&](nlohmann::json& j) { j["connections"] = connections; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
    while (std::chrono::steady_clock::now() < until && !Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w32::CloseHandle(h);
  }
  return 0;
}

int Churn(w32::sim::SharedJson& out) {
  long connections = 0;
  auto publish = [&] { out.Update([&](nlohmann::json& j) { j["connections"] = connections; }); };
  while (!Stopped()) {
    w32::HANDLE h = Open();
    if (h == w32::INVALID_HANDLE_VALUE) {
      std::this_thread::yield();
      continue;
    }
    w32::CloseHandle(h);
    if (++connections % 100 == 1) publish();
  }
  publish();
  return 0;
}

void AwaitGo(const std::string& pid) {
  const auto go = w32::sim::Root() / "peer" / (pid + ".go");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(go) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Cycle(long count, const std::string& pid, w32::sim::SharedJson& out) {
  AwaitGo(pid);
  long connections = 0, answered = 0;
  for (long i = 0; i < count && !Stopped(); ++i) {
    w32::HANDLE h = Connect();
    if (h == w32::INVALID_HANDLE_VALUE) continue;
    ++connections;
    switch (i % 4) {
      case 1:
        Write(h, R"({"Name":"KillDWM"})");
        break;
      case 2:
        Write(h, kRefusedRequest);
        break;
      case 3:
        if (Write(h, kRefusedRequest)) {
          char buf[16];
          w32::DWORD n = 0;
          answered += w32::ReadFile(h, buf, sizeof buf, &n, nullptr) ? 1 : 0;
        }
        break;
      default:
        break;
    }
    w32::CloseHandle(h);
  }
  out.Update([&](nlohmann::json& j) {
    j["connections"] = connections;
    j["answered"] = answered;
    j["done"] = true;
  });
  while (!Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  EndWithParent();
  const std::string pid = std::to_string(w32::GetCurrentProcessId());
  json record{{"argv", json::array()}, {"replies", json::array()}, {"done", false}};
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  w32::sim::SharedJson out("peer/" + pid + ".json");
  out.Update([&](json& j) { j = record; });
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (argc >= 3 && mode == "--squat") return Squat(argv[2], out);
  if (mode == "--hold") return Hold(out);
  if (argc >= 3 && mode == "--silent") return Silent(std::stoi(argv[2]), out);
  if (argc >= 3 && mode == "--burst") return Burst(std::stoi(argv[2]), out);
  if (argc >= 3 && mode == "--no-read") return NoRead(std::stoi(argv[2]), out);
  if (mode == "--churn") return Churn(out);
  if (argc >= 3 && mode == "--cycle") return Cycle(std::stol(argv[2]), pid, out);

  const json script = w32::sim::SharedJson("peer/script.json").Read();
  if (script.value("go", false)) AwaitGo(pid);
  char16_t image[4096];
  const w32::DWORD length = w32::GetModuleFileNameW(nullptr, image, 4096);
  const std::string self = w32::sim::Narrow(std::u16string(image, length));
  for (const auto& c : script.value("commands", json::array())) {
    const std::string name = c.value("name", "");
    json message{{"Name", name}, {"ProcessId", c.value("processId", pid)}};
    if (name == "RestartVirelith")
      message["Data"] = json{{"ExePath", self}, {"Args", c.value("restartArgs", "")}}.dump();
    else if (c.contains("data"))
      message["Data"] = c["data"];
    const std::string text = message.dump();
    const auto started = std::chrono::steady_clock::now();
    w32::HANDLE h = Connect();
    std::string reply = "(no pipe)";
    if (h != w32::INVALID_HANDLE_VALUE) {
      reply.clear();
      if (!Write(h, text)) reply = "(not written: " + std::to_string(w32::GetLastError()) + ")";
      if (reply.empty() && (name == "RestartVirelith" || name == "CycleGlassesUSB")) {
        char buf[64];
        w32::DWORD n = 0;
        if (w32::ReadFile(h, buf, sizeof buf, &n, nullptr)) reply.assign(buf, n);
      }
      w32::CloseHandle(h);
    }
    const long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    record["slowestMs"] = std::max(record.value("slowestMs", 0L), took);
    record["replies"].push_back(reply);
  }
  record["done"] = true;
  out.Update([&](json& j) { j = record; });
  if (script.value("then", "exit") == "stay")
    for (;;) w32::Sleep(1000);
  return 0;
}
