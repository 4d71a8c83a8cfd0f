// Any message of up to 1,024 bytes on a real stand-in pipe connection: the server never crashes,
// logs only its own lines and answers, if at all, "OK" or "ERR".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "../tests/recording_commands.h"
#include "pipe_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/process.h"
#include "w32/errors.h"
#include "w32/pipe.h"
#include "w32/process.h"
#include "w32/sync.h"

namespace {

bool OwnLine(const std::string& line) {
  static const char* const kPrefixes[] = {
      "[] [debug] Received: ",
      "[] [error] Failed to parse json",
      "[] [error] ReadFile failed: ",
      "[] [warning] Client disconnected.",
      "[] [info] ClosingVirelith: pid=",
      "[] [info] ShutdownStarting: pid=",
      "[] [error] SetPendingCleanClose exception: ",
      "[] [error] NotifyShutdownStarting exception: ",
      "[] [error] ShutdownProgress exception: ",
      "[] [error] Failed to parse RestartVirelith data: ",
      "[] [info] RestartVirelith from PID ",
      "[] [info] CycleGlassesUSB command received",
      "[] [error] CycleGlassesUSB failed: ",
      "[] [info] Restart acknowledgment sent: ",
      "[] [info] CycleGlassesUSB result sent: ",
      "[] [error] Failed to send ",
      "[] [warning] Unknown pipe command: ",
      "[] [warning] Stop refused: ",
      "[] [warning] Reply not read within ",
      "[] [warning] ReadFile timed out after ",
  };
  for (const char* p : kPrefixes)
    if (line.rfind(p, 0) == 0) return true;
  return line.rfind("[] [warning] ", 0) == 0 && line.find(" refused: ProcessId ") != std::string::npos;
}

struct World {
  World() {
    w32::ctl::Token system;
    system.user = w32::sim::kLocalSystemSid;
    system.integrity = 0x4000;
    system.session = 0;
    w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), system);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  testsupport::ScopedSimRoot root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size > 1024) size = 1024;
  testsupport::LogCapture logs;
  vigilor::testing::RecordingCommands commands;
  commands.answer = size % 2 == 0;
  auto server = std::make_unique<vigilor::PipeServer>(commands);
  w32::HANDLE pipe = w32::CreateNamedPipeW(vigilor::kPipeName, w32::PIPE_ACCESS_DUPLEX | w32::FILE_FLAG_OVERLAPPED,
                                           w32::PIPE_TYPE_MESSAGE | w32::PIPE_READMODE_MESSAGE, 1, 512, 512, 0,
                                           nullptr);
  if (pipe == w32::INVALID_HANDLE_VALUE) std::abort();
  w32::HANDLE client = w32::CreateFileW(vigilor::kPipeName, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr,
                                        w32::OPEN_EXISTING, 0, nullptr);
  if (client == w32::INVALID_HANDLE_VALUE) std::abort();
  w32::ConnectNamedPipe(pipe, nullptr);
  w32::DWORD n = 0;
  w32::WriteFile(client, data, static_cast<w32::DWORD>(size), &n, nullptr);
  std::string replies;
  std::thread reader([&] {
    char buf[64];
    w32::DWORD got = 0;
    while (w32::ReadFile(client, buf, sizeof buf, &got, nullptr)) replies.append(buf, got).push_back('|');
  });
  server->ProcessRequest(pipe);
  w32::DisconnectNamedPipe(pipe);
  reader.join();
  w32::CloseHandle(client);
  w32::CloseHandle(pipe);
  server.reset();
  if (!replies.empty() && replies != "OK|" && replies != "ERR|") std::abort();
  for (const auto& line : logs.lines())
    if (!OwnLine(line)) std::abort();
  return 0;
}
