// The watchdog as the machine runs it, every party its own process on the scaled clock: Vigilor
// installed and started by the service-manager stand-in, the peer program as the 3D client, the
// stub as Wendrax.exe and as the cleanup tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/eventually.h"
#include "testsupport/service_machine.h"
#include "testsupport/sim_root.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/pipe.h"
#include "w32/ctl/process.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/service.h"
#include "w32/ctl/stub.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/registry.h"
#include "w32/service.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using w32::ctl::Processes;
using w32::ctl::Services;

constexpr char16_t kHelper[] = u"C:\\Program Files\\Quorvane\\Vigilor\\Wendrax.exe";

fs::path Build() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds guard = 30s) {
  return testsupport::Eventually(pred, guard);
}

json ReadDoc(const std::string& relative) {
  try {
    return w32::sim::SharedJson(relative).Read();
  } catch (const std::exception&) {
    return json::object();
  }
}

// "<pid>.json", not the documents' lock or temporary files.
bool PidFile(const fs::path& p) {
  const std::string stem = p.stem().string();
  return p.extension() == ".json" && !stem.empty() &&
         stem.find_first_not_of("0123456789") == std::string::npos;
}

// The stub's records for an image file name.
std::vector<json> StubRuns(const std::string& file) {
  std::vector<json> out;
  const fs::path dir = w32::sim::Root() / "stub";
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!PidFile(e.path())) continue;
    json j = ReadDoc("stub/" + e.path().filename().string());
    j["pid"] = static_cast<w32::DWORD>(std::stoul(e.path().stem().string()));
    const std::string image = j.value("image", "");
    if (image.size() >= file.size() && image.compare(image.size() - file.size(), file.size(), file) == 0)
      out.push_back(j);
  }
  return out;
}

std::string ServiceLog() {
  std::ifstream log(w32::NativePath(std::u16string(u"C:\\ProgramData\\Quorvane\\Vigilor\\vigilor.log")));
  return std::string((std::istreambuf_iterator<char>(log)), {});
}

class Session : public testsupport::ServiceMachine {
 protected:
  // The machine's registry (`registry` and the client installed at "C:\Virelith"); the service
  // installed and started, its pipe served.
  w32::DWORD StartService(json registry = json::object()) {
    registry["SOFTWARE\\Quorvane\\Virelith"]["Path"]["REG_SZ"] = "C:\\Virelith";
    w32::ctl::Registry::seed("HKLM", registry.dump());
    EXPECT_EQ(RunVigilor(u"install"), 0u);
    EXPECT_EQ(Services::start(u"Vigilor"), 0u);
    const w32::DWORD service = Services::service(u"Vigilor").value("pid", 0u);
    started_.push_back(service);
    EXPECT_TRUE(Services::waitForState(u"Vigilor", w32::SERVICE_RUNNING, 30s));
    EXPECT_TRUE(WaitUntil([&] {
      const json pipe = w32::ctl::Pipes::instance(u"\\\\.\\pipe\\Vigilor");
      return !pipe.is_null() && pipe.value("serverPid", 0u) == service;
    }));
    return service;
  }
};

TEST_F(Session, TheServiceStartsTheClientAnswersItAndCleansUpAfterIt) {
  Link(Build() / "bin" / "Vigilor", kService);
  w32::ctl::Stub::install(kHelper, {{"runMs", 200}});
  w32::ctl::Stub::install(kTool);
  Link(Build() / "tests" / "vigilor_peer", kClient);
  w32::sim::SharedJson("peer/script.json").Update([](json& j) {
    j = {{"commands", json::array({{{"name", "CycleGlassesUSB"}}})}, {"then", "stay"}};
  });
  json registry;
  for (auto key : {"Configuration", "Connectivity"})
    for (auto sub : {"LNX00000_77", "DEL41A8_1"}) registry[std::string(kGraphics) + key + "\\" + sub]["x"]["REG_DWORD"] = 1;
  // Its pipe exists once it listens for monitors too.
  const w32::DWORD service = StartService(registry);
  ASSERT_FALSE(HasFailure());
  const auto token = Processes::token(service);
  EXPECT_EQ(token.user, w32::sim::kLocalSystemSid);
  EXPECT_EQ(token.session, 0u);

  // The glasses arrive: the client starts in the console session as the console user.
  w32::ctl::display::SeedGlasses("MRG4100");
  w32::DWORD client = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& e : fs::directory_iterator(w32::sim::Root() / "peer")) {
      if (!PidFile(e.path())) continue;
      client = static_cast<w32::DWORD>(std::stoul(e.path().stem().string()));
      return true;
    }
    return false;
  }));
  started_.push_back(client);
  const auto record = Processes::record(client);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->value("commandLine", ""), "\"C:\\Virelith\\Virelith.exe\" \"-autorun\"");
  EXPECT_EQ(Processes::token(client).user, w32::sim::kDefaultUserSid);
  EXPECT_EQ(Processes::token(client).session, 1u);

  // Its display cycle is answered after the helper ran as the same user.
  ASSERT_TRUE(WaitUntil([&] { return ReadDoc("peer/" + std::to_string(client) + ".json").value("done", false); }));
  EXPECT_EQ(ReadDoc("peer/" + std::to_string(client) + ".json")["replies"], json::array({"OK"}));
  const auto helperRuns = StubRuns("Wendrax.exe");
  ASSERT_EQ(helperRuns.size(), 1u);
  EXPECT_EQ(helperRuns[0].value("commandLine", ""),
            "\"C:\\Program Files\\Quorvane\\Vigilor\\Wendrax.exe\" \"--cycle-display\"");
  EXPECT_EQ(Processes::token(helperRuns[0].value("pid", 0u)).user, w32::sim::kDefaultUserSid);
  EXPECT_EQ(helperRuns[0]["argv"].back(), "--cycle-display");

  // The client is killed: the cleanup tool runs with its id, then the virtual monitor's keys go.
  if (auto h = w32::OpenProcess(w32::PROCESS_TERMINATE, w32::FALSE, client)) {
    w32::TerminateProcess(h, 9);
    w32::CloseHandle(h);
  }
  std::vector<json> toolRuns;
  ASSERT_TRUE(WaitUntil([&] {
    toolRuns = StubRuns("ZelmorWarden.exe");
    return !toolRuns.empty();
  }));
  const auto toolRun = toolRuns[0];
  EXPECT_EQ(toolRun.value("commandLine", ""),
            "\"C:\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe\" \"-pid\" \"" + std::to_string(client) + "\"");
  ASSERT_TRUE(WaitUntil([] { return !KeyExists(std::string(kGraphics) + "Connectivity\\LNX00000_77"); }));
  EXPECT_FALSE(KeyExists(std::string(kGraphics) + "Configuration\\LNX00000_77"));
  EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Configuration\\DEL41A8_1"));
  EXPECT_TRUE(KeyExists(std::string(kGraphics) + "Connectivity\\DEL41A8_1"));

  // A stop: the service's own stop message ends the pipe, and the history ends stopped.
  w32::SC_HANDLE manager = w32::OpenSCManagerW(nullptr, nullptr, w32::SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  w32::SC_HANDLE handle = w32::OpenServiceW(manager, u"Vigilor", w32::SERVICE_STOP | w32::SERVICE_QUERY_STATUS);
  ASSERT_NE(handle, nullptr);
  w32::SERVICE_STATUS status{};
  ASSERT_TRUE(w32::ControlService(handle, w32::SERVICE_CONTROL_STOP, &status));
  // The answer is the latest status the service reported: it may already have stopped.
  EXPECT_TRUE(status.dwCurrentState == w32::SERVICE_STOP_PENDING || status.dwCurrentState == w32::SERVICE_STOPPED)
      << status.dwCurrentState;
  ASSERT_TRUE(Services::waitForState(u"Vigilor", w32::SERVICE_STOPPED, 30s));
  EXPECT_FALSE(w32::ControlService(handle, w32::SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_NOT_ACTIVE);
  w32::CloseServiceHandle(handle);
  w32::CloseServiceHandle(manager);
  const auto connections = w32::ctl::Pipes::connections(u"\\\\.\\pipe\\Vigilor");
  ASSERT_FALSE(connections.empty());
  EXPECT_EQ(connections.back(), service) << "connections " << json(connections).dump() << ", client " << client
                                         << ", tool " << toolRun.value("pid", 0u) << ", helper "
                                         << helperRuns[0].value("pid", 0u) << "\n"
                                         << ServiceLog();

  const auto history = Services::history(u"Vigilor");
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].dwCurrentState, w32::SERVICE_START_PENDING);
  EXPECT_EQ(history[0].dwControlsAccepted, 0u);
  EXPECT_EQ(history[0].dwCheckPoint, 0u);
  EXPECT_EQ(history[1].dwCurrentState, w32::SERVICE_RUNNING);
  EXPECT_EQ(history[1].dwControlsAccepted, w32::SERVICE_ACCEPT_STOP);
  EXPECT_EQ(history[2].dwCurrentState, w32::SERVICE_STOP_PENDING);
  EXPECT_EQ(history[2].dwCheckPoint, 4u);
  EXPECT_EQ(history[3].dwCurrentState, w32::SERVICE_STOPPED);

  // The dispatcher returns once the service reported itself stopped; the process ends after it.
  if (auto h = w32::OpenProcess(w32::SYNCHRONIZE, w32::FALSE, service)) {
    EXPECT_EQ(w32::WaitForSingleObject(h, 300000), w32::WAIT_OBJECT_0);
    w32::CloseHandle(h);
  }
  const std::string text = ServiceLog();
  EXPECT_EQ(text.find("Stop refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("[debug]"), std::string::npos);
  EXPECT_NE(text.find("[info] Service started successfully."), std::string::npos) << text;

  // Removed again.
  EXPECT_EQ(RunVigilor(u"uninstall"), 0u);
  EXPECT_TRUE(Services::service(u"Vigilor").is_null() || Services::service(u"Vigilor").value("deleted", false));
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Beside the service, a process of another user in another session creates the pipe's name over
// and over, and a process of the console user connects and never writes (again whenever it is
// cut off). Every command of the client is answered by the service, which listens on after both
// have stopped.
TEST_F(Session, NoOtherProcessTakesThePipeOrHoldsItsServer) {
  constexpr char16_t kSquatter[] = u"C:\\Users\\other\\squat.exe";
  constexpr char16_t kHolder[] = u"C:\\Users\\user\\hold.exe";
  Link(Build() / "bin" / "Vigilor", kService);
  w32::ctl::Stub::install(kHelper, {{"runMs", 20}});
  w32::ctl::Stub::install(kTool);
  for (const char16_t* path : {kClient, kSquatter, kHolder}) Link(Build() / "tests" / "vigilor_peer", path);
  json commands = json::array();
  for (int i = 0; i < 5; ++i) commands.push_back({{"name", "CycleGlassesUSB"}});
  w32::sim::SharedJson("peer/script.json").Update([&](json& j) { j = {{"commands", commands}, {"then", "exit"}}; });
  StartService();
  ASSERT_FALSE(HasFailure());

  w32::ctl::Token other;
  other.user = "S-1-5-21-1-2-3-1002";
  other.session = 2;
  const w32::DWORD squatter = Launch(kSquatter, u"--squat " + w32::sim::Widen(other.user));
  Processes::setToken(squatter, other);
  const w32::DWORD holder = Launch(kHolder, u"--hold");
  Processes::setToken(holder, w32::ctl::Token{});
  auto peer = [](w32::DWORD pid) { return ReadDoc("peer/" + std::to_string(pid) + ".json"); };
  ASSERT_TRUE(WaitUntil([&] { return peer(squatter).value("attempts", 0) >= 100; }));
  ASSERT_TRUE(WaitUntil([&] { return peer(holder).value("connections", 0) >= 1; }));

  const w32::DWORD client = Launch(kClient);
  Processes::setToken(client, w32::ctl::Token{});
  ASSERT_TRUE(WaitUntil([&] { return peer(client).value("done", false); }, 60s));
  EXPECT_EQ(peer(client)["replies"], json::array({"OK", "OK", "OK", "OK", "OK"})) << ServiceLog();
  // The holder was cut off after its five seconds and came back.
  ASSERT_TRUE(WaitUntil([&] { return peer(holder).value("connections", 0) >= 2; }, 60s));

  // Handles taken before the stop: a process that ended with no handle open is gone.
  std::vector<w32::HANDLE> peers;
  for (const w32::DWORD pid : {squatter, holder}) {
    peers.push_back(w32::OpenProcess(w32::SYNCHRONIZE, w32::FALSE, pid));
    ASSERT_NE(peers.back(), nullptr);
  }
  std::ofstream(w32::sim::Root() / "peer" / "stop") << "stop";
  for (w32::HANDLE h : peers) {
    EXPECT_TRUE(Ended(h, 60s));
    w32::CloseHandle(h);
  }
  const json squat = peer(squatter);
  EXPECT_EQ(squat.value("made", -1), 0) << squat.dump();
  EXPECT_GT(squat["errors"].value(std::to_string(w32::ERROR_ACCESS_DENIED), 0), 0) << squat.dump();

  // The service listens on: one more message is taken.
  const std::size_t served = Count(ServiceLog(), "[info] Disconnect");
  w32::HANDLE pipe = w32::CreateFileW(u"\\\\.\\pipe\\Vigilor", w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr,
                                      w32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, w32::INVALID_HANDLE_VALUE);
  const std::string message = R"({"Name":"KillDWM"})";
  w32::DWORD n = 0;
  EXPECT_TRUE(w32::WriteFile(pipe, message.data(), static_cast<w32::DWORD>(message.size()), &n, nullptr));
  w32::CloseHandle(pipe);
  EXPECT_TRUE(WaitUntil([&] { return Count(ServiceLog(), "[info] Disconnect") > served; }));
  EXPECT_EQ(ServiceLog().find("CreateNamedPipe failed"), std::string::npos) << ServiceLog();
}

// The client's staged shutdown, ten times, each time a client of its own, while sixteen processes
// of the console user hold the pipe (eight connect and never write, again whenever they are cut
// off; eight send a command and never read its reply): every message of every close is executed,
// in the order the client sent it, so each ends as a clean close and the cleanup tool runs with
// "-cleanClose".
TEST_F(Session, EveryStagedShutdownBesideHostileProcessesEndsClean) {
  Link(Build() / "bin" / "Vigilor", kService);
  w32::ctl::Stub::install(kTool);
  Link(Build() / "tests" / "vigilor_peer", kClient);
  const std::vector<std::string> stages = {"PRE_QUIT", "XR_CLEANUP", "APP_QUIT", "PF_TEARDOWN", "PF_FINALIZE", "QUITTING"};
  json commands = json::array({{{"name", "ClosingVirelith"}, {"data", "Suspend"}},
                               {{"name", "ShutdownStarting"}, {"data", "Suspend"}}});
  for (const auto& stage : stages) commands.push_back({{"name", "ShutdownProgress"}, {"data", stage}});
  w32::sim::SharedJson("peer/script.json").Update([&](json& j) {
    j = {{"commands", commands}, {"go", true}, {"then", "exit"}};
  });
  // The supervisor calls a close stalled after 10 s without its next stage: on a clock ten times
  // real time that would leave the client 1 s a message, no more than a loaded machine may take
  // beside the hostile processes, so these closes run at twice real time.
  static constexpr double kScaleHere = testsupport::ProgramTimeScale(2);
  w32::sim::SharedJson("config.json").Update([](json& j) { j["timeScale"] = kScaleHere; });
  w32::ctl::Clock::scaled(kScaleHere);
  StartService();
  ASSERT_FALSE(HasFailure());

  auto peer = [](w32::DWORD pid) { return ReadDoc("peer/" + std::to_string(pid) + ".json"); };
  std::vector<w32::DWORD> hostile;
  for (int i = 0; i < 16; ++i) {
    const std::u16string path = u"C:\\Users\\user\\hostile" + w32::sim::Widen(std::to_string(i)) + u".exe";
    Link(Build() / "tests" / "vigilor_peer", path);
    hostile.push_back(Launch(path, i < 8 ? u"--hold" : u"--no-read 6000"));
    Processes::setToken(hostile.back(), w32::ctl::Token{});
  }
  for (const w32::DWORD pid : hostile) ASSERT_TRUE(WaitUntil([&] { return peer(pid).value("connections", 0) >= 1; }));

  const int rounds = 10;
  int executed = 0, clean = 0;
  long slowest = 0;  // ms, the longest exchange of a client
  for (int round = 0; round < rounds; ++round) {
    const w32::DWORD client = Launch(kClient);
    Processes::setToken(client, w32::ctl::Token{});
    const std::string id = std::to_string(client);
    ASSERT_TRUE(WaitUntil([&] { return ServiceLog().find("Target application started (PID " + id + ")") != std::string::npos; }))
        << round;
    std::ofstream(w32::sim::Root() / "peer" / (id + ".go")) << "go";
    std::vector<json> tool;
    ASSERT_TRUE(WaitUntil([&] {
      tool.clear();
      for (auto& run : StubRuns("ZelmorWarden.exe"))
        if (run.value("commandLine", "").find("\"" + id + "\"") != std::string::npos) tool.push_back(run);
      return !tool.empty();
    }, 60s)) << round << "\n" << ServiceLog();
    EXPECT_EQ(peer(client)["replies"].size(), commands.size());
    slowest = std::max(slowest, peer(client).value("slowestMs", 0L));
    EXPECT_EQ(tool.size(), 1u);
    const std::string expected = "\"C:\\Virelith\\Virelith_Data\\StreamingAssets\\ZelmorWarden.exe\" \"-pid\" \"" + id +
                                 "\" \"-cleanClose\" \"-minimizeAll\"";
    clean += tool[0].value("commandLine", "") == expected;
    EXPECT_EQ(tool[0].value("commandLine", ""), expected) << round;

    // This client's part of the log, from its start to the end of its close: each message once,
    // in the order it sent them.
    const std::string text = ServiceLog();
    const auto from = text.find("Target application started (PID " + id + ")");
    const auto to = text.find("Staged shutdown completed", from);
    const std::string part = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::vector<std::string> lines = {"ClosingVirelith: pid=" + id + ", trigger=Suspend",
                                      "ShutdownStarting: pid=" + id + ", trigger=Suspend"};
    std::string previous = "CLOSING_RECEIVED";
    for (const auto& stage : stages) {
      lines.push_back("ShutdownProgress: stage=" + stage + " (previous=" + previous + ")");
      previous = stage;
    }
    std::size_t at = 0, inOrder = 0;
    for (const auto& line : lines) {
      const auto found = part.find(line, at);
      if (found == std::string::npos) break;
      EXPECT_EQ(Count(part, line), 1u) << line;
      ++inOrder;
      at = found + line.size();
    }
    executed += static_cast<int>(inOrder);
    EXPECT_EQ(inOrder, lines.size()) << "round " << round << "\n" << part;
    EXPECT_NE(text.find("Staged shutdown completed (lastStage=QUITTING, vdDone=true, minimizeAll=true)", from),
              std::string::npos)
        << part;
  }
  const std::string log = ServiceLog();
  std::cout << "[ figures  ] " << rounds << " staged shutdowns beside 16 hostile processes: " << executed << " of "
            << rounds * 8 << " messages executed in order, " << clean << " of " << rounds
            << " clean closes; the service cut " << Count(log, "disconnecting the one") << " connections at its limit, "
            << Count(log, "ReadFile timed out") << " at the read limit, " << Count(log, "Reply not read")
            << " at the reply limit; the slowest exchange of a client " << slowest << " ms\n";
  EXPECT_EQ(executed, rounds * 8) << log;
  EXPECT_EQ(log.find("stalled"), std::string::npos) << log;
  EXPECT_EQ(log.find("unclean exit"), std::string::npos);
}

}  // namespace
