// Plays the 3D client towards the watchdog. Installed under the client's name, it follows the
// script `peer/script.json` of the sim root:
//   {"commands": [{"name": "CycleGlassesUSB", "data": "…", "processId": "…" (default: own pid),
//                  "restartArgs": "…" (RestartVirelith: Data holds its own path and these)}],
//    "then": "stay" | "exit"}
// Each command is one connection (retried while the pipe is busy or absent, at most 20 s); the
// replies of "RestartVirelith" and "CycleGlassesUSB" are read. What happened goes to
// `peer/<pid>.json`: {"argv", "replies", "done"}.
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/module.h"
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

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  const std::string pid = std::to_string(w32::GetCurrentProcessId());
  json record{{"argv", json::array()}, {"replies", json::array()}, {"done", false}};
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  w32::sim::SharedJson out("peer/" + pid + ".json");
  out.Update([&](json& j) { j = record; });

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
