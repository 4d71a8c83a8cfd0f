// The command pipe over the stand-in's named pipes: message handling, sender checks, the
// instance's security and the bounds on its waits.
#include "pipe_server.h"

#include "fixture.h"
#include "recording_commands.h"
#include "w32/ctl/pipe.h"
#include "w32/errors.h"
#include "w32/pipe.h"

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

TEST_F(Pipe, ASilentClientIsCutOffAfterFiveSecondsAndIsTheOnlyOneMeanwhile) {
  w32::HANDLE silent = Open();
  ASSERT_NE(silent, w32::INVALID_HANDLE_VALUE);
  w32::HANDLE second =
      w32::CreateFileW(kPipeName, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(second, w32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_PIPE_BUSY);
  // The server's read waits on the platform clock.
  ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
  Clock::advance(4900ms);
  EXPECT_FALSE(logs_->containsSubstring("ReadFile timed out"));
  Clock::advance(100ms);
  EXPECT_TRUE(logs_->waitFor("[] [warning] ReadFile timed out after 5000 ms, disconnecting")) << logs_->dump();
  EXPECT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") == 1; }));
  w32::CloseHandle(silent);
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
