// Plays the 3D client towards the watchdog. Installed under the client's name, it follows the
// script `peer/script.json` of the sim root:
//   {"commands": [{"name": "CycleGlassesUSB", "data": "…", "processId": "…" (default: own pid),
//                  "restartArgs": "…" (RestartVirelith: Data holds its own path and these)}],
//    "then": "stay" | "exit"}
// Each command is one connection (retried while the pipe is busy or absent, at most 20 s); the
// replies of "RestartVirelith" and "CycleGlassesUSB" are read. What happened goes to
// `peer/<pid>.json`: {"argv", "replies", "done"}.
//
// Two hostile modes, each until `peer/stop` exists:
//   --squat <sid>  once its token names <sid>, creates "\\.\pipe\Vigilor" over and over (any
//                  instance it gets is held for 20 ms); `peer/<pid>.json`: {"attempts", "made",
//                  "errors" (code → count)}
//   --hold         connects and never writes; when cut off, connects again; `peer/<pid>.json`:
//                  {"connections", "cutOff"}
//   --burst <n>    opens <n> connections that write nothing, then closes them all at once, over
//                  and over; `peer/<pid>.json`: {"bursts", "connections"}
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

namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\Vigilor";

w32::HANDLE Connect() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    w32::HANDLE h =
        w32::CreateFileW(kPipe, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
    if (h != w32::INVALID_HANDLE_VALUE) return h;
    const w32::DWORD err = w32::GetLastError();
    if ((err != w32::ERROR_PIPE_BUSY && err != w32::ERROR_FILE_NOT_FOUND) || std::chrono::steady_clock::now() > until)
      return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Stopped() { return std::filesystem::exists(w32::sim::Root() / "peer" / "stop"); }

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
    w32::HANDLE h =
        w32::CreateFileW(kPipe, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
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

int Burst(int count, w32::sim::SharedJson& out) {
  long bursts = 0, connections = 0;
  std::vector<w32::HANDLE> open;
  while (!Stopped()) {
    while (static_cast<int>(open.size()) < count && !Stopped()) {
      w32::HANDLE h =
          w32::CreateFileW(kPipe, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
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

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  const std::string pid = std::to_string(w32::GetCurrentProcessId());
  json record{{"argv", json::array()}, {"replies", json::array()}, {"done", false}};
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  w32::sim::SharedJson out("peer/" + pid + ".json");
  out.Update([&](json& j) { j = record; });
  if (argc >= 3 && std::string(argv[1]) == "--squat") return Squat(argv[2], out);
  if (argc >= 2 && std::string(argv[1]) == "--hold") return Hold(out);
  if (argc >= 3 && std::string(argv[1]) == "--burst") return Burst(std::stoi(argv[2]), out);

  const json script = w32::sim::SharedJson("peer/script.json").Read();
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
    w32::HANDLE h = Connect();
    std::string reply = "(no pipe)";
    if (h != w32::INVALID_HANDLE_VALUE) {
      w32::DWORD n = 0;
      reply.clear();
      w32::WriteFile(h, text.data(), static_cast<w32::DWORD>(text.size()), &n, nullptr);
      if (name == "RestartVirelith" || name == "CycleGlassesUSB") {
        char buf[64];
        if (w32::ReadFile(h, buf, sizeof buf, &n, nullptr)) reply.assign(buf, n);
      }
      w32::CloseHandle(h);
    }
    record["replies"].push_back(reply);
    out.Update([&](json& j) { j = record; });
  }
  record["done"] = true;
  out.Update([&](json& j) { j = record; });
  if (script.value("then", "exit") == "stay")
    for (;;) w32::Sleep(1000);
  return 0;
}
