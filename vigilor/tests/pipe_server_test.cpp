// The command pipe over the stand-in's named pipes: message handling, sender checks, the
// instance's security and the bounds on its waits.
#include "pipe_server.h"

#include <fstream>
#include <iostream>

#include "fixture.h"
#include "recording_commands.h"
#include "w32/ctl/pipe.h"
#include "w32/errors.h"
#include "w32/pipe.h"
#include "w32/strings.h"

namespace vigilor::testing {
namespace {

using w32::ctl::Clock;
using w32::ctl::Pipes;

std::string Me() { return std::to_string(w32::GetCurrentProcessId()); }

class Pipe : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    logs_ = std::make_unique<testsupport::LogCapture>();
    server_ = std::make_unique<PipeServer>(commands_);
    server_->Start();
    ASSERT_TRUE(Listening());
  }
  void TearDown() override {
    server_.reset();
    logs_.reset();
    Machine::TearDown();
  }

  static bool Listening() {
    return WaitUntil([] {
      auto i = Pipes::instance(kPipeName);
      return !i.is_null() && i.value("state", "") == "listening";
    });
  }

  // Opens the pipe, retrying while it is busy or between instances (real-time guard).
  static w32::HANDLE Open() {
    w32::HANDLE h = w32::INVALID_HANDLE_VALUE;
    WaitUntil([&] {
      h = w32::CreateFileW(kPipeName, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0,
                           nullptr);
      return h != w32::INVALID_HANDLE_VALUE;
    });
    return h;
  }

  // One connection: the message, then the reply when `reply`; waits until the server is done.
  std::string Send(const std::string& message, bool reply = false) {
    const std::size_t served = logs_->count("[] [info] Disconnect");
    w32::HANDLE h = Open();
    EXPECT_NE(h, w32::INVALID_HANDLE_VALUE);
    w32::DWORD n = 0;
    EXPECT_TRUE(w32::WriteFile(h, message.data(), static_cast<w32::DWORD>(message.size()), &n, nullptr));
    std::string answer;
    if (reply) {
      char buf[64];
      if (w32::ReadFile(h, buf, sizeof buf, &n, nullptr)) answer.assign(buf, n);
    }
    EXPECT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") > served; })) << logs_->dump();
    w32::CloseHandle(h);
    return answer;
  }

  // A client's exchange on its own: open (retrying while busy or absent, real-time guard), the
  // message, the reply. The reply, or what went wrong in brackets.
  static std::string Exchange(const std::string& message) {
    w32::HANDLE h = Open();
    if (h == w32::INVALID_HANDLE_VALUE) return "(no pipe)";
    w32::DWORD n = 0;
    std::string answer = "(not written)";
    if (w32::WriteFile(h, message.data(), static_cast<w32::DWORD>(message.size()), &n, nullptr)) {
      char buf[64];
      answer = w32::ReadFile(h, buf, sizeof buf, &n, nullptr) ? std::string(buf, n)
                                                              : "(read failed: " + std::to_string(w32::GetLastError()) + ")";
    }
    w32::CloseHandle(h);
    return answer;
  }
  static std::string Cycle() { return R"({"Name":"CycleGlassesUSB","ProcessId":")" + Me() + R"("})"; }

  RecordingCommands commands_;
  std::unique_ptr<testsupport::LogCapture> logs_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(Pipe, CommandsReachTheSupervisorWithTheirMembers) {
  EXPECT_EQ(Send(R"({"Name":"ClosingVirelith","ProcessId":")" + Me() + R"(","Data":"Suspend"})"), "");
  Send(R"({"Name":"ShutdownStarting","ProcessId":")" + Me() + R"(","Data":"GlassesDisconnected"})");
  Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"PRE_QUIT"})");
  EXPECT_EQ(Send(R"({"Name":"RestartVirelith","ProcessId":")" + Me() +
                     R"(","Data":"{\"ExePath\":\"C:\\\\P\\\\Virelith.exe\",\"Args\":\"-a \\\"b c\\\"\"}"})",
                 true),
            "OK");
  EXPECT_EQ(Send(R"({"Name":"CycleGlassesUSB","ProcessId":")" + Me() + R"("})", true), "OK");
  commands_.answer = false;
  EXPECT_EQ(Send(R"({"Name":"CycleGlassesUSB","ProcessId":")" + Me() + R"("})", true), "ERR");
  const std::vector<std::string> expected = {
      "SetPendingCleanClose " + Me() + " Suspend", "NotifyShutdownStarting GlassesDisconnected",
      "ShutdownProgress " + Me() + " PRE_QUIT",    "RestartVirelith " + Me() + " C:\\P\\Virelith.exe -a \"b c\"",
      "CycleGlassesUSB",                           "CycleGlassesUSB"};
  EXPECT_EQ(commands_.Calls(), expected);
  EXPECT_TRUE(logs_->contains("[] [info] ClosingVirelith: pid=" + Me() + ", trigger=Suspend"));
  EXPECT_TRUE(logs_->contains("[] [info] Restart acknowledgment sent: OK"));
  EXPECT_TRUE(logs_->contains("[] [info] CycleGlassesUSB result sent: ERR"));
}

TEST_F(Pipe, MalformedMessagesAreLoggedAndTheNextConnectionIsServed) {
  struct Case {
    std::string message;
    std::string line;  // a logged line holding this
    bool reply;
  };
  const std::string pad1023 = [] {
    std::string m = R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"XR_CLEANUP"})";
    m.resize(1023, ' ');
    return m;
  }();
  const std::vector<Case> cases = {
      {pad1023 + " ", "[] [error] ReadFile failed: 234", false},
      {R"({"Name":"ShutdownProgress","ProcessId":)" + Me() + R"(,"Data":"APP_QUIT"})",
       "[] [error] ShutdownProgress exception: ", false},
      {R"({"Name":"ShutdownProgress","ProcessId":"abc","Data":"APP_QUIT"})",
       "[] [error] ShutdownProgress exception: invalid stoul argument", false},
      {"[1,2]", "[] [error] Failed to parse json", false},
      {"null", "[] [error] Failed to parse json", false},
      {"{}", "[] [error] Failed to parse json", false},
      {R"({"Name":5})", "[] [error] Failed to parse json", false},
      {R"({"Name":"closingvirelith"})", "[] [warning] Unknown pipe command: closingvirelith", false},
      {R"({"Name":"RestartVirelith","ProcessId":")" + Me() + R"(","Data":"not an object"})",
       "[] [error] Failed to parse RestartVirelith data: ", true},
      {R"({"Name":"RestartVirelith","ProcessId":")" + Me() + R"(","Data":"[1]"})",
       "[] [error] Failed to parse RestartVirelith data: ", true},
  };
  for (const auto& c : cases) {
    logs_->clear();
    const std::string reply = Send(c.message, c.reply);
    EXPECT_TRUE(logs_->containsSubstring(c.line)) << c.message << "\n" << logs_->dump();
    EXPECT_EQ(reply, c.reply ? "ERR" : "") << c.message;
  }
  EXPECT_TRUE(commands_.Calls().empty());
  // The 1,023-byte message is read whole and executed.
  Send(pad1023);
  EXPECT_EQ(commands_.Calls(), std::vector<std::string>{"ShutdownProgress " + Me() + " XR_CLEANUP"});
  // "KillDWM": no reply, no call, only the server's own lines.
  logs_->clear();
  Send(R"({"Name":"KillDWM"})");
  for (const auto& line : logs_->lines())
    EXPECT_TRUE(line == "[] [info] Process request" || line == "[] [info] Disconnect" ||
                line.find("[debug] Received") != std::string::npos || line.find("named pipe") != std::string::npos)
        << line;
}

TEST_F(Pipe, ASenderMustCarryItsOwnIdAndTheMonitoredOne) {
  EXPECT_EQ(Send(R"({"Name":"RestartVirelith","ProcessId":"999","Data":"{}"})", true), "ERR");
  EXPECT_TRUE(logs_->contains("[] [warning] RestartVirelith refused: ProcessId 999 is not the pipe client's process " +
                              Me()))
      << logs_->dump();
  // Without "ProcessId" the id is 0, never the sender's.
  EXPECT_EQ(Send(R"({"Name":"RestartVirelith","Data":"{}"})", true), "ERR");
  Send(R"({"Name":"ShutdownProgress","ProcessId":"999","Data":"PRE_QUIT"})");
  commands_.monitored = 1234;
  Send(R"({"Name":"ClosingVirelith","ProcessId":")" + Me() + R"(","Data":"Suspend"})");
  EXPECT_TRUE(logs_->contains("[] [warning] ClosingVirelith refused: ProcessId " + Me() +
                              " is not the monitored process 1234"));
  Send(R"({"Name":"ClosingVirelith","ProcessId":"999","Data":"Suspend"})");
  EXPECT_TRUE(commands_.Calls().empty());
  EXPECT_FALSE(server_->Stopping());
}

TEST_F(Pipe, StopFromTheServiceItselfEndsTheServerAfterThatConnection) {
  Send(R"({"Name": "Stop"})");
  EXPECT_TRUE(WaitUntil([] { return Pipes::instance(kPipeName).is_null(); }));
  EXPECT_TRUE(server_->Stopping());
  w32::HANDLE h =
      w32::CreateFileW(kPipeName, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, w32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FILE_NOT_FOUND);
}

TEST_F(Pipe, TheInstanceAdmitsTheConsoleUserAndTheSystemOnly) {
  const auto instance = Pipes::instance(kPipeName);
  EXPECT_EQ(instance.value("sddl", ""), std::string("D:(A;;0x12019f;;;") + w32::sim::kDefaultUserSid + ")(A;;FA;;;SY)");
  EXPECT_TRUE(instance.value("rejectRemote", false));
  EXPECT_EQ(Pipes::connectRemote(kPipeName), w32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Pipes::instance(kPipeName).value("remoteRefused", 0), 1);

  w32::ctl::Token other;
  other.user = "S-1-5-21-1-2-3-1002";
  w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), other);
  w32::HANDLE h =
      w32::CreateFileW(kPipeName, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, w32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ACCESS_DENIED);
  w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), SystemToken());

  // Another user logs on: the next instance names them.
  w32::ctl::Sessions::logOn("S-1-5-21-1-2-3-1002", 1);
  Send(R"({"Name":"KillDWM"})");
  EXPECT_TRUE(WaitUntil([] {
    const auto i = Pipes::instance(kPipeName);
    return !i.is_null() && i.value("sddl", "") == "D:(A;;0x12019f;;;S-1-5-21-1-2-3-1002)(A;;FA;;;SY)";
  }));
}

TEST_F(Pipe, WithNobodyLoggedOnThereIsNoInstance) {
  w32::ctl::Sessions::logOff();
  Send(R"({"Name":"KillDWM"})");  // the current instance is served, then none follows
  EXPECT_TRUE(WaitUntil([] { return Pipes::instance(kPipeName).is_null(); }));
  ASSERT_TRUE(logs_->waitForSubstring("No console user"));
  w32::HANDLE h =
      w32::CreateFileW(kPipeName, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, w32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FILE_NOT_FOUND);
  w32::ctl::Sessions::logOn();
  ASSERT_TRUE(testsupport::WaitForClockWaiters(1, 20s));
  Clock::advance(1s);
  EXPECT_TRUE(Listening());
}

// Silent clients hold nobody up: each is cut off after five seconds, the others are served
// meanwhile, and beyond the server's limit of instances a client waits for the first cut.
TEST_F(Pipe, SilentClientsAreCutOffAfterFiveSecondsAndHoldNobodyUp) {
  std::vector<w32::HANDLE> silent{Open()};
  ASSERT_NE(silent[0], w32::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Listening());
  Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"PRE_QUIT"})");
  EXPECT_EQ(commands_.Calls().size(), 1u);
  // The server's reads wait on the platform clock.
  ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
  Clock::advance(4900ms);
  EXPECT_FALSE(logs_->containsSubstring("ReadFile timed out"));
  Clock::advance(100ms);
  EXPECT_TRUE(logs_->waitFor("[] [warning] ReadFile timed out after 5000 ms, disconnecting")) << logs_->dump();
  char buf[8];
  w32::DWORD n = 0;
  EXPECT_FALSE(w32::ReadFile(silent[0], buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_BROKEN_PIPE);
  w32::CloseHandle(silent[0]);
  silent.clear();

  // Beyond the server's limit of connections the one idle the longest is cut for the newcomer.
  for (std::size_t i = 0; i < kPipeMaxInstances; ++i) {
    silent.push_back(Open());
    ASSERT_NE(silent.back(), w32::INVALID_HANDLE_VALUE) << i;
  }
  // Each read's five seconds start when the server takes the connection.
  ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Process request") == 2 + kPipeMaxInstances; }));
  ASSERT_TRUE(Listening());
  EXPECT_EQ(Pipes::instance(kPipeName)["instances"].size(), kPipeMaxInstances + 1);
  // (The cut's own "Disconnect" may come first: the command is awaited by itself.)
  Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"APP_QUIT"})");
  EXPECT_TRUE(WaitUntil([&] { return commands_.Calls().size() == 2u; }));
  EXPECT_TRUE(logs_->waitFor("[] [warning] More than 16 connections, disconnecting the one idle longest"));
  EXPECT_FALSE(w32::ReadFile(silent[0], buf, sizeof buf, &n, nullptr));
  Clock::advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") == 3 + kPipeMaxInstances; }));
  EXPECT_EQ(logs_->count("[] [warning] ReadFile timed out after 5000 ms, disconnecting"), kPipeMaxInstances);
  for (auto h : silent) w32::CloseHandle(h);

  // A stop does not wait for a silent client.
  w32::HANDLE last = Open();
  ASSERT_NE(last, w32::INVALID_HANDLE_VALUE);
  const auto before = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(Pipes::instance(kPipeName).is_null());
  w32::CloseHandle(last);
}

// Sixteen connections that keep their instance, silent or waiting with a reply they never read,
// hold nobody up: the next client's command is answered at once (the clock stands still, so no
// time limit helps), the connection idle the longest is cut for it, and the rest end at their limit.
TEST_F(Pipe, SixteenHeldConnectionsHoldNobodyUp) {
  struct Case {
    const char* what;
    bool request;          // the held connection sends a command whose reply it never reads
    const char* limitLine;  // logged for each held connection at its five seconds
  };
  const std::vector<Case> cases = {
      {"silent", false, "[] [warning] ReadFile timed out after 5000 ms, disconnecting"},
      {"never reading", true, "[] [warning] Reply not read within 5000 ms, disconnecting"},
  };
  for (const auto& c : cases) {
    const ::testing::ScopedTrace trace(__FILE__, __LINE__, c.what);
    logs_->clear();
    const std::size_t callsBefore = commands_.Calls().size();
    std::vector<w32::HANDLE> held;
    for (std::size_t i = 0; i < kPipeMaxInstances; ++i) {
      held.push_back(Open());
      ASSERT_NE(held.back(), w32::INVALID_HANDLE_VALUE) << i;
      const std::string request = Cycle();
      w32::DWORD n = 0;
      if (c.request) {
        ASSERT_TRUE(w32::WriteFile(held.back(), request.data(), static_cast<w32::DWORD>(request.size()), &n, nullptr));
      }
    }
    const std::string heldState = c.request ? "[] [info] CycleGlassesUSB command received" : "[] [info] Process request";
    EXPECT_TRUE(WaitUntil([&] { return logs_->count(heldState) == kPipeMaxInstances; })) << logs_->dump();
    EXPECT_TRUE(Listening());

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(Cycle()), "OK") << logs_->dump();
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    std::cout << "[ figures  ] " << c.what << ": command answered in " << latency.count() << " ms beside "
              << kPipeMaxInstances << " held connections\n";
    EXPECT_EQ(commands_.Calls().size(), callsBefore + kPipeMaxInstances * (c.request ? 1 : 0) + 1);
    EXPECT_TRUE(logs_->waitFor("[] [info] CycleGlassesUSB result sent: OK"));
    EXPECT_EQ(logs_->count("[] [warning] More than 16 connections, disconnecting the one idle longest"), 1u);
    // The first held connection was the one cut; the others and a listening instance remain.
    ASSERT_TRUE(WaitUntil([&] { return Pipes::instance(kPipeName)["instances"].size() == kPipeMaxInstances; }));
    const auto pipe = Pipes::instance(kPipeName);
    std::size_t connected = 0;
    for (const auto& i : pipe["instances"]) connected += i.value("state", "") == "connected";
    EXPECT_EQ(connected, kPipeMaxInstances - 1) << pipe.dump();
    w32::DWORD n = 0;
    EXPECT_FALSE(w32::WriteFile(held[0], "{}", 2, &n, nullptr));
    EXPECT_EQ(w32::GetLastError(), w32::ERROR_NO_DATA);

    ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
    Clock::advance(5s);
    ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") == kPipeMaxInstances + 1; }))
        << logs_->dump();
    EXPECT_EQ(logs_->count(c.limitLine), kPipeMaxInstances - 1) << logs_->dump();
    EXPECT_EQ(logs_->count("[] [info] CycleGlassesUSB result sent: OK"), 1u);
    EXPECT_FALSE(logs_->containsSubstring("Failed to send"));
    for (auto h : held) w32::CloseHandle(h);
    ASSERT_TRUE(Listening());
  }
}

// Another program of the machine in its own process (the peer program in one of its modes).
class Hostile : public Pipe {
 protected:
  w32::DWORD StartPeer(const std::u16string& windowsPath, const std::u16string& args, const w32::ctl::Token& token) {
    const fs::path native = w32::NativePath(windowsPath);
    fs::create_directories(native.parent_path());
    fs::create_symlink(fs::canonical("/proc/self/exe").parent_path() / "vigilor_peer", native);
    return StartAs(windowsPath, token, args);
  }
  w32::DWORD StartAs(const std::u16string& windowsPath, const w32::ctl::Token& token, const std::u16string& args) {
    const w32::DWORD pid = Launch(windowsPath, args);
    w32::ctl::Processes::setToken(pid, token);
    return pid;
  }
  static nlohmann::json PeerRecord(w32::DWORD pid) {
    return w32::sim::SharedJson("peer/" + std::to_string(pid) + ".json").Read();
  }
  static void StopPeers() {
    std::ofstream(w32::sim::Root() / "peer" / "stop") << "stop";
  }
};

// A user of another session creates the name over and over: the server's instances always hold
// it, the squatter never gets an instance, and every command reaches the server.
TEST_F(Hostile, AnotherUserCreatingTheNameInALoopNeverGetsIt) {
  w32::ctl::Token other;
  other.user = "S-1-5-21-1-2-3-1002";
  other.session = 2;
  const w32::DWORD squatter = StartPeer(u"C:\\Users\\other\\squat.exe", u"--squat " + w32::sim::Widen(other.user), other);
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(squatter).value("attempts", 0) >= 100; }));
  for (int i = 0; i < 20; ++i)
    Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"STAGE_)" + std::to_string(i) + R"("})");
  ASSERT_EQ(commands_.Calls().size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(commands_.Calls()[i], "ShutdownProgress " + Me() + " STAGE_" + std::to_string(i));
  const long seen = PeerRecord(squatter).value("attempts", 0L);
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(squatter).value("attempts", 0L) >= seen + 100; }));
  // The handle is taken before the stop: a process that ended with none open is gone.
  const w32::HANDLE squatting = w32::OpenProcess(w32::SYNCHRONIZE, w32::FALSE, squatter);
  ASSERT_NE(squatting, nullptr);
  StopPeers();
  ASSERT_TRUE(Ended(squatting));
  w32::CloseHandle(squatting);
  const auto record = PeerRecord(squatter);
  EXPECT_EQ(record.value("made", -1), 0) << record.dump();
  EXPECT_EQ(record["errors"].size(), 1u) << record.dump();
  EXPECT_GT(record["errors"].value(std::to_string(w32::ERROR_ACCESS_DENIED), 0), 0) << record.dump();
  EXPECT_FALSE(logs_->containsSubstring("CreateNamedPipe failed")) << logs_->dump();
  // The server listens on.
  Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"AFTER"})");
  EXPECT_EQ(commands_.Calls().size(), 21u);
  EXPECT_EQ(Pipes::instance(kPipeName).value("serverPid", 0u), w32::GetCurrentProcessId());
}

// A process of the console user opens sixteen connections and drops them at once, over and over,
// while another user's process creates the name in a loop: the server keeps a listening instance
// all the while, so the name is never free, and a client's command every 100 ms is answered.
TEST_F(Hostile, ABurstOfConnectionsDroppedAtOnceNeverFreesTheName) {
  w32::ctl::Token other;
  other.user = "S-1-5-21-1-2-3-1002";
  other.session = 2;
  const w32::DWORD squatter = StartPeer(u"C:\\Users\\other\\squat.exe", u"--squat " + w32::sim::Widen(other.user), other);
  const w32::DWORD burster = StartPeer(u"C:\\Users\\user\\burst.exe", u"--burst 16", w32::ctl::Token{});
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(squatter).value("attempts", 0) >= 100; }));
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(burster).value("connections", 0) >= 16; })) << logs_->dump();

  int sent = 0, answered = 0;
  std::chrono::milliseconds slowest{0};
  std::vector<std::string> lost;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    ++sent;
    const auto before = std::chrono::steady_clock::now();
    const std::string reply = Exchange(Cycle());
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before));
    if (reply == "OK")
      ++answered;
    else if (lost.size() < 5)
      lost.push_back(reply);
    std::this_thread::sleep_for(100ms);
  }
  const w32::HANDLE squatting = w32::OpenProcess(w32::SYNCHRONIZE, w32::FALSE, squatter);
  const w32::HANDLE bursting = w32::OpenProcess(w32::SYNCHRONIZE, w32::FALSE, burster);
  ASSERT_NE(squatting, nullptr);
  ASSERT_NE(bursting, nullptr);
  StopPeers();
  ASSERT_TRUE(Ended(squatting));
  ASSERT_TRUE(Ended(bursting));
  w32::CloseHandle(squatting);
  w32::CloseHandle(bursting);
  const auto squat = PeerRecord(squatter);
  const auto burst = PeerRecord(burster);
  std::cout << "[ figures  ] commands sent " << sent << ", answered " << answered << " (slowest "
            << slowest.count() << " ms); squatter attempts "
            << squat.value("attempts", 0L) << ", instances made " << squat.value("made", -1L) << "; bursts "
            << burst.value("bursts", 0L) << ", connections " << burst.value("connections", 0L) << "\n";
  EXPECT_EQ(answered, sent) << ::testing::PrintToString(lost);
  EXPECT_EQ(squat.value("made", -1), 0) << squat.dump();
  EXPECT_GT(burst.value("bursts", 0), 10) << burst.dump();
  EXPECT_FALSE(logs_->containsSubstring("CreateNamedPipe failed"));
  ASSERT_TRUE(Listening());
  EXPECT_EQ(Pipes::instance(kPipeName).value("serverPid", 0u), w32::GetCurrentProcessId());
  EXPECT_EQ(Exchange(Cycle()), "OK");
}

// A process of the console user connects and never writes, again whenever it is cut off: the
// commands of other clients are served all the while.
TEST_F(Hostile, ASameUserProcessHoldingAConnectionHoldsNobodyUp) {
  const w32::DWORD holder = StartPeer(u"C:\\Users\\user\\hold.exe", u"--hold", w32::ctl::Token{});
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(holder).value("connections", 0) == 1; }));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i)
      Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"PRE_QUIT"})");
    ASSERT_EQ(commands_.Calls().size(), 5u * (round + 1));
    // The holder is cut off and comes back.
    ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
    Clock::advance(5s);
    ASSERT_TRUE(WaitUntil([&] { return PeerRecord(holder).value("connections", 0) == round + 2; }))
        << PeerRecord(holder).dump() << logs_->dump();
  }
  EXPECT_EQ(logs_->count("[] [warning] ReadFile timed out after 5000 ms, disconnecting"), 3u);
}

// A name another process holds when the server starts: logged, retried with back-off, and taken
// once it is free.
class HeldName : public Pipe {
 protected:
  void SetUp() override {
    Machine::SetUp();
    logs_ = std::make_unique<testsupport::LogCapture>();
    held_ = w32::CreateNamedPipeW(kPipeName, w32::PIPE_ACCESS_DUPLEX, w32::PIPE_TYPE_MESSAGE,
                                  w32::PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    ASSERT_NE(held_, w32::INVALID_HANDLE_VALUE);
    server_ = std::make_unique<PipeServer>(commands_);
    server_->Start();
  }
  void TearDown() override {
    if (held_ != w32::INVALID_HANDLE_VALUE) w32::CloseHandle(held_);
    Pipe::TearDown();
  }
  w32::HANDLE held_ = w32::INVALID_HANDLE_VALUE;
};

TEST_F(HeldName, IsLoggedRetriedWithBackOffAndTakenOnceFree) {
  const std::vector<int> delays = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::string line = "[] [error] \\\\.\\pipe\\Vigilor is held by another process; retrying in " +
                             std::to_string(delays[i]) + " ms";
    ASSERT_TRUE(WaitUntil([&] { return logs_->count(line) == (i >= 6 ? i - 5 : 1); })) << logs_->dump();
    ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
    if (i + 1 == delays.size()) {
      w32::CloseHandle(held_);
      held_ = w32::INVALID_HANDLE_VALUE;
    }
    Clock::advance(std::chrono::milliseconds(delays[i]));
  }
  ASSERT_TRUE(Listening());
  EXPECT_EQ(logs_->count("[] [error] CreateNamedPipe failed: 5"), 8u);
  EXPECT_EQ(Pipes::instance(kPipeName).value("sddl", ""),
            std::string("D:(A;;0x12019f;;;") + w32::sim::kDefaultUserSid + ")(A;;FA;;;SY)");
  Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"PRE_QUIT"})");
  EXPECT_EQ(commands_.Calls().size(), 1u);
}

TEST_F(Pipe, StopReturnsAtOnceWhileTheServerWaitsForAClient) {
  const auto before = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(logs_->contains("[] [info] Stop flag"));
  EXPECT_TRUE(Pipes::instance(kPipeName).is_null());
}

}  // namespace
}  // namespace vigilor::testing
