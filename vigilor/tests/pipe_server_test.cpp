// The command pipe over the stand-in's named pipes: message handling, sender checks, the
// instance's security, the bounds on its waits, and hostile processes of the machine beside a
// client that sends a command every 100 ms.
#include "pipe_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>

#include "fixture.h"
#include "recording_commands.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/pipe.h"
#include "w32/errors.h"
#include "w32/pipe.h"
#include "w32/strings.h"

namespace vigilor::testing {
namespace {

using w32::ctl::Clock;
using w32::ctl::Pipes;

std::string Me() { return std::to_string(w32::GetCurrentProcessId()); }

// A manual-reset event for a client's overlapped call.
class Event {
 public:
  Event() : h_(w32::CreateEventW(nullptr, w32::TRUE, w32::FALSE, nullptr)) {}
  ~Event() { w32::CloseHandle(h_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  w32::HANDLE get() const { return h_; }

 private:
  w32::HANDLE h_;
};

// Waits for a client's overlapped call within a real-time guard (the platform clock may stand
// still), then cancels it; the call's error, or ERROR_TIMEOUT.
w32::DWORD Finish(w32::HANDLE h, w32::OVERLAPPED& ov, w32::DWORD& bytes, std::chrono::milliseconds guard) {
  w32::DWORD err = w32::ERROR_IO_INCOMPLETE;
  testsupport::Eventually(
      [&] {
        err = w32::GetOverlappedResult(h, &ov, &bytes, w32::FALSE) ? w32::ERROR_SUCCESS : w32::GetLastError();
        return err != w32::ERROR_IO_INCOMPLETE;
      },
      guard);
  if (err != w32::ERROR_IO_INCOMPLETE) return err;
  w32::CancelIoEx(h, &ov);
  w32::GetOverlappedResult(h, &ov, &bytes, w32::TRUE);
  return w32::ERROR_TIMEOUT;
}

class Pipe : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    if (realClock_) Clock::real();
    logs_ = std::make_unique<testsupport::LogCapture>();
    server_ = std::make_unique<PipeServer>(commands_);
    server_->Start();
    ASSERT_TRUE(Listening());
  }
  void TearDown() override {
    StopServer();
    logs_.reset();
    Machine::TearDown();
  }

  // Stops the server within a real-time guard: one that does not end fails the run at once instead
  // of holding it until its time-out (the peers end with this process).
  void StopServer() {
    if (!server_) return;
    auto stopped = std::async(std::launch::async, [this] { server_.reset(); });
    if (stopped.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "%s: the pipe server did not stop within 30 s\n",
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  static bool Listening() {
    return WaitUntil([] {
      auto i = Pipes::instance(kPipeName);
      return !i.is_null() && i.value("state", "") == "listening";
    });
  }

  // Opens the pipe as a client for overlapped calls, retrying at once while it is busy or between
  // instances, as a client waiting in WaitNamedPipe would (real-time guard).
  static w32::HANDLE Open(std::chrono::milliseconds guard = 20s) {
    for (const auto end = std::chrono::steady_clock::now() + guard;;) {
      w32::HANDLE h = w32::CreateFileW(kPipeName, w32::GENERIC_READ | w32::GENERIC_WRITE, 0, nullptr, w32::OPEN_EXISTING,
                                       w32::FILE_FLAG_OVERLAPPED, nullptr);
      if (h != w32::INVALID_HANDLE_VALUE || std::chrono::steady_clock::now() >= end) return h;
      std::this_thread::yield();
    }
  }

  // One message in one write; the error.
  static w32::DWORD Write(w32::HANDLE h, const std::string& message) {
    Event e;
    w32::OVERLAPPED ov{};
    ov.hEvent = e.get();
    w32::DWORD n = 0;
    if (w32::WriteFile(h, message.data(), static_cast<w32::DWORD>(message.size()), &n, &ov)) return w32::ERROR_SUCCESS;
    const w32::DWORD err = w32::GetLastError();
    return err == w32::ERROR_IO_PENDING ? Finish(h, ov, n, 10s) : err;
  }

  // The reply, read within a real-time guard; what went wrong in brackets.
  static std::string ReadReply(w32::HANDLE h, std::chrono::milliseconds guard = 10s) {
    Event e;
    w32::OVERLAPPED ov{};
    ov.hEvent = e.get();
    char buf[64];
    w32::DWORD n = 0;
    w32::DWORD err = w32::ReadFile(h, buf, sizeof buf, &n, &ov) ? w32::ERROR_SUCCESS : w32::GetLastError();
    if (err == w32::ERROR_IO_PENDING) err = Finish(h, ov, n, guard);
    if (err != w32::ERROR_SUCCESS) return "(read failed: " + std::to_string(err) + ")";
    return std::string(buf, n);
  }

  // One connection: the message, then the reply when `reply`; waits until the server is done.
  std::string Send(const std::string& message, bool reply = false) {
    const std::size_t served = logs_->count("[] [info] Disconnect");
    w32::HANDLE h = Open();
    EXPECT_NE(h, w32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(Write(h, message), w32::ERROR_SUCCESS);
    std::string answer;
    if (reply) answer = ReadReply(h);
    EXPECT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") > served; })) << logs_->dump();
    w32::CloseHandle(h);
    return answer;
  }

  // A client's exchange on its own: open (retrying while busy or absent), the message, the reply,
  // each within a real-time guard. The reply, or what went wrong in brackets.
  static std::string Exchange(const std::string& message) {
    w32::HANDLE h = Open(10s);
    if (h == w32::INVALID_HANDLE_VALUE) return "(no pipe)";
    const w32::DWORD err = Write(h, message);
    const std::string answer = err == w32::ERROR_SUCCESS ? ReadReply(h) : "(not written: " + std::to_string(err) + ")";
    w32::CloseHandle(h);
    return answer;
  }
  static std::string Cycle() { return R"({"Name":"CycleGlassesUSB","ProcessId":")" + Me() + R"("})"; }

  bool realClock_ = false;  // the service's own pace: read, reply and cut limits run in real time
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
    try {
      auto j = w32::sim::SharedJson("peer/" + std::to_string(pid) + ".json").Read();
      if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return nlohmann::json::object();
  }
  // Asks every peer to end and waits for them (handles taken first: a process that ended with
  // none open is gone).
  static void StopPeers(const std::vector<w32::DWORD>& pids = {}) {
    std::vector<w32::HANDLE> handles;
    for (const w32::DWORD pid : pids) handles.push_back(w32::OpenProcess(w32::SYNCHRONIZE, w32::FALSE, pid));
    std::ofstream(w32::sim::Root() / "peer" / "stop") << "stop";
    for (std::size_t i = 0; i < handles.size(); ++i) {
      EXPECT_NE(handles[i], nullptr) << pids[i];
      if (!handles[i]) continue;
      EXPECT_TRUE(Ended(handles[i], 30s)) << pids[i];
      w32::CloseHandle(handles[i]);
    }
  }
  static w32::ctl::Token OtherUser() {
    w32::ctl::Token other;
    other.user = "S-1-5-21-1-2-3-1002";
    other.session = 2;
    return other;
  }
};

// Hostile processes at the service's own pace: read, reply and cut limits run in real time.
class HostileInRealTime : public Hostile {
 public:
  // `count` peers started with `args`, each ready once its record's `key` reaches `atLeast`.
  struct Peers {
    int count;
    std::u16string args;
    bool otherUser;  // another user in another session, else the console user
    const char* key;
    long atLeast;
  };

 protected:
  HostileInRealTime() { realClock_ = true; }

  std::vector<w32::DWORD> Start(const std::vector<Peers>& groups) {
    std::vector<w32::DWORD> pids;
    for (const auto& g : groups) {
      for (int i = 0; i < g.count; ++i) {
        const std::u16string path = (g.otherUser ? u"C:\\Users\\other\\peer" : u"C:\\Users\\user\\peer") +
                                    w32::sim::Widen(std::to_string(started_++)) + u".exe";
        std::u16string args = g.args;
        if (args == u"--squat") args += u" " + w32::sim::Widen(OtherUser().user);
        pids.push_back(StartPeer(path, args, g.otherUser ? OtherUser() : w32::ctl::Token{}));
        const w32::DWORD pid = pids.back();
        EXPECT_TRUE(WaitUntil([&] { return PeerRecord(pid).value(g.key, 0L) >= g.atLeast; }))
            << w32::sim::Narrow(args) << " " << PeerRecord(pid).dump();
      }
    }
    return pids;
  }

  int started_ = 0;  // peers started, each under a name of its own
};

// How long each hostile round lasts: VIGILOR_PIPE_ROUND_SECONDS (30 for the full rounds), else
// long enough to show the faults.
std::chrono::seconds RoundLength() {
  const char* env = std::getenv("VIGILOR_PIPE_ROUND_SECONDS");
  return std::chrono::seconds(env ? std::atoi(env) : 4);
}

// Silent clients of another process hold nobody up: each is cut off after five seconds, the
// others are served meanwhile; beyond the server's limit the connection silent the longest is cut
// for a newcomer, once it has been silent for kPipeSilentMs.
TEST_F(Hostile, SilentClientsAreCutOffAfterFiveSecondsAndHoldNobodyUp) {
  const w32::DWORD one = StartPeer(u"C:\\Users\\user\\one.exe", u"--silent 1", w32::ctl::Token{});
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(one).value("connections", 0) == 1; }));
  ASSERT_TRUE(Listening());
  Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"PRE_QUIT"})");
  EXPECT_EQ(commands_.Calls().size(), 1u);
  // The server's reads wait on the platform clock.
  ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
  Clock::advance(4900ms);
  EXPECT_FALSE(logs_->containsSubstring("ReadFile timed out"));
  Clock::advance(100ms);
  EXPECT_TRUE(logs_->waitFor("[] [warning] ReadFile timed out after 5000 ms, disconnecting")) << logs_->dump();
  EXPECT_TRUE(WaitUntil([&] { return PeerRecord(one)["cut"] == nlohmann::json::array({0}); }));

  const w32::DWORD many = StartPeer(u"C:\\Users\\user\\many.exe",
                                    u"--silent " + w32::sim::Widen(std::to_string(kPipeMaxInstances)), w32::ctl::Token{});
  // Each read's five seconds start when the server takes the connection.
  ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Process request") == 2 + kPipeMaxInstances; }));
  ASSERT_TRUE(Listening());
  EXPECT_EQ(Pipes::instance(kPipeName)["instances"].size(), kPipeMaxInstances + 1);
  Clock::advance(std::chrono::milliseconds(kPipeSilentMs));
  // (The cut's own "Disconnect" may come first: the command is awaited by itself.)
  Send(R"({"Name":"ShutdownProgress","ProcessId":")" + Me() + R"(","Data":"APP_QUIT"})");
  EXPECT_TRUE(WaitUntil([&] { return commands_.Calls().size() == 2u; }));
  EXPECT_TRUE(logs_->waitFor("[] [warning] More than 16 connections, disconnecting the one silent longest"));
  EXPECT_TRUE(WaitUntil([&] { return PeerRecord(many)["cut"] == nlohmann::json::array({0}); }))
      << PeerRecord(many).dump();
  Clock::advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") == 3 + kPipeMaxInstances; }));
  EXPECT_EQ(logs_->count("[] [warning] ReadFile timed out after 5000 ms, disconnecting"), kPipeMaxInstances);
  EXPECT_EQ(logs_->count("[] [warning] More than 16 connections, disconnecting the one silent longest"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return PeerRecord(many)["cut"].size() == kPipeMaxInstances; }));

  // A stop does not wait for a silent client.
  w32::HANDLE last = Open();
  ASSERT_NE(last, w32::INVALID_HANDLE_VALUE);
  const auto before = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(Pipes::instance(kPipeName).is_null());
  w32::CloseHandle(last);
}

// Sixteen connections of other processes that keep their instance, silent or waiting with a reply
// they never read, hold nobody up: the next client's command is answered at once (the clock stands
// still, so no time limit helps). None of them may be cut (the silent ones have not been silent
// for kPipeSilentMs, the others wait for their reply): the limit is passed for the newcomer, and
// all sixteen end at their own limit.
TEST_F(Hostile, SixteenHeldConnectionsHoldNobodyUp) {
  struct Case {
    const char* what;
    bool request;           // the held connections send a command whose reply they never read
    const char* limitLine;  // logged for each held connection at its five seconds
  };
  const std::vector<Case> cases = {
      {"silent", false, "[] [warning] ReadFile timed out after 5000 ms, disconnecting"},
      {"never reading", true, "[] [warning] Reply not read within 5000 ms, disconnecting"},
  };
  for (const auto& c : cases) {
    const ::testing::ScopedTrace trace(__FILE__, __LINE__, c.what);
    std::filesystem::remove(w32::sim::Root() / "peer" / "stop");
    logs_->clear();
    std::vector<w32::DWORD> peers;
    if (c.request) {
      for (std::size_t i = 0; i < kPipeMaxInstances; ++i)
        peers.push_back(StartPeer(u"C:\\Users\\user\\noread" + w32::sim::Widen(std::to_string(i)) + u".exe",
                                  u"--no-read 600000", w32::ctl::Token{}));
      ASSERT_TRUE(WaitUntil([&] {
        return logs_->countSubstring("CycleGlassesUSB refused: ProcessId 0") == kPipeMaxInstances;
      })) << logs_->dump();
    } else {
      peers.push_back(StartPeer(u"C:\\Users\\user\\silent.exe",
                                u"--silent " + w32::sim::Widen(std::to_string(kPipeMaxInstances)), w32::ctl::Token{}));
      ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Process request") == kPipeMaxInstances; }));
    }
    EXPECT_TRUE(Listening());

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(Cycle()), "OK") << logs_->dump();
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    std::cout << "[ figures  ] " << c.what << ": command answered in " << latency.count() << " ms beside "
              << kPipeMaxInstances << " held connections\n";
    EXPECT_EQ(commands_.Calls().size(), 1u);
    commands_.Clear();
    EXPECT_TRUE(logs_->waitFor("[] [info] CycleGlassesUSB result sent: OK"));
    EXPECT_EQ(logs_->count("[] [warning] More than 16 connections and none silent for 1000 ms, keeping 17 for the moment"),
              1u)
        << logs_->dump();
    EXPECT_FALSE(logs_->containsSubstring("disconnecting the one silent longest"));
    // The sixteen and a listening instance remain.
    ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") == 1; }));
    ASSERT_TRUE(Listening());
    const auto pipe = Pipes::instance(kPipeName);
    std::size_t connected = 0;
    for (const auto& i : pipe["instances"]) connected += i.value("state", "") == "connected";
    EXPECT_EQ(connected, kPipeMaxInstances) << pipe.dump();

    ASSERT_TRUE(testsupport::WaitForTimedClockWaiters(1, 20s));
    Clock::advance(5s);
    ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Disconnect") == kPipeMaxInstances + 1; }))
        << logs_->dump();
    EXPECT_EQ(logs_->count(c.limitLine), kPipeMaxInstances) << logs_->dump();
    EXPECT_EQ(logs_->count("[] [info] CycleGlassesUSB result sent: OK"), 1u);
    EXPECT_FALSE(logs_->containsSubstring("Failed to send"));
    if (!c.request) {
      EXPECT_TRUE(WaitUntil([&] { return PeerRecord(peers[0])["cut"].size() == kPipeMaxInstances; }));
    }
    StopPeers(peers);
    ASSERT_TRUE(Listening());
  }
}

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

// Hostile processes of the machine beside a client that sends a command every 100 ms: every
// command is executed once and answered (printed: the median, the 99th percentile, the slowest, and
// how many took longer than 1 s, 2 s under a sanitizer), and the name stays the server's.
struct Siege {
  const char* name;
  std::vector<HostileInRealTime::Peers> peers;
};

void PrintTo(const Siege& siege, std::ostream* os) { *os << siege.name; }

class Besieged : public HostileInRealTime, public ::testing::WithParamInterface<Siege> {};

TEST_P(Besieged, EveryCommandIsAnsweredAndTheNameStaysTheServers) {
  const std::vector<w32::DWORD> peers = Start(GetParam().peers);
  const auto tooSlow = testsupport::kSanitized ? 2000ms : 1000ms;
  int sent = 0, answered = 0, slow = 0;
  std::vector<long> took;  // ms
  std::vector<std::string> lost;
  const auto end = std::chrono::steady_clock::now() + RoundLength();
  while (std::chrono::steady_clock::now() < end) {
    ++sent;
    const auto before = std::chrono::steady_clock::now();
    const std::string reply = Exchange(Cycle());
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count());
    slow += took.back() > tooSlow.count();
    if (reply == "OK")
      ++answered;
    else if (lost.size() < 5)
      lost.push_back(reply);
    std::this_thread::sleep_for(100ms);
  }
  nlohmann::json figures = nlohmann::json::object();
  for (const w32::DWORD pid : peers) {
    const nlohmann::json record = PeerRecord(pid);
    for (auto it = record.begin(); it != record.end(); ++it)
      if (it->is_number()) figures[it.key()] = figures.value(it.key(), 0L) + it->get<long>();
  }
  StopPeers(peers);
  std::sort(took.begin(), took.end());
  std::cout << "[ figures  ] " << GetParam().name << ": commands sent " << sent << ", answered " << answered
            << " (median " << took[took.size() / 2] << " ms, 99th percentile " << took[took.size() * 99 / 100]
            << " ms, slowest " << took.back() << " ms, " << slow << " over " << tooSlow.count() << " ms); cut "
            << logs_->countSubstring("disconnecting the one") << ", limit passed "
            << logs_->countSubstring("for the moment") << ", read limit "
            << logs_->countSubstring("ReadFile timed out") << ", reply limit "
            << logs_->countSubstring("Reply not read") << "; peers " << figures.dump() << "\n";
  EXPECT_EQ(answered, sent) << ::testing::PrintToString(lost);
  // Bounded generously, for a loaded machine: a command that waits as long as a connection's read
  // or reply limit was held by the others.
  EXPECT_LT(took.back(), static_cast<long>(kPipeIoLimitMs));
  // Each once: the peers' own commands are refused before they reach the supervisor.
  EXPECT_EQ(commands_.Calls(), std::vector<std::string>(static_cast<std::size_t>(answered), "CycleGlassesUSB"));
  EXPECT_EQ(figures.value("made", 0L), 0) << figures.dump();
  EXPECT_FALSE(logs_->containsSubstring("CreateNamedPipe failed"));
  ASSERT_TRUE(Listening());
  EXPECT_EQ(Pipes::instance(kPipeName).value("serverPid", 0u), w32::GetCurrentProcessId());
  EXPECT_EQ(Exchange(Cycle()), "OK");
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Besieged,
    ::testing::Values(
        Siege{"SixteenSilentProcessesReconnectingWhenCut", {{16, u"--hold", false, "connections", 1}}},
        Siege{"SixteenProcessesThatNeverReadTheirReply", {{16, u"--no-read 6000", false, "connections", 1}}},
        Siege{"FourProcessesReconnectingInATightLoop", {{4, u"--churn", false, "connections", 1}}},
        // A process of the console user opens sixteen connections and drops them at once, over and
        // over, while another user's process creates the name in a loop.
        Siege{"ABurstOfConnectionsDroppedAtOnceNeverFreesTheName",
              {{1, u"--squat", true, "attempts", 100}, {1, u"--burst 16", false, "connections", 16}}}),
    [](const ::testing::TestParamInfo<Siege>& info) { return std::string(info.param.name); });

// A client that sends sixty messages back to back, each on its own connection opened as the last
// one closes, alone and beside processes whose connections stay silent or wait for a reply they
// never read: they are executed in the order it sent them, every one of them, and the others'
// pending reads never hold them. The full rounds (VIGILOR_PIPE_ROUND_SECONDS) run beside sixteen
// as well, where connections are cut and the cut ones race the client for the next instance: on a
// machine loaded with many sanitized copies that makes a round slow (the server accepts a few
// connections a second), which is why the short form keeps to eight. (The session test's staged
// shutdown runs beside sixteen.)
TEST_F(HostileInRealTime, MessagesOfOneProcessRunInTheOrderItSentThem) {
  const char* env = std::getenv("VIGILOR_PIPE_ROUND_SECONDS");
  const int rounds = env ? 25 : 5;
  nlohmann::json commands = nlohmann::json::array();
  std::vector<std::string> stages;
  for (int i = 0; i < 60; ++i) {
    stages.push_back("P" + std::to_string(100 + i));
    commands.push_back({{"name", "ShutdownProgress"}, {"data", stages.back()}});
  }
  w32::sim::SharedJson("peer/script.json").Update([&](nlohmann::json& j) { j = {{"commands", commands}, {"then", "exit"}}; });
  struct Case {
    const char* what;
    std::vector<Peers> beside;
  };
  const std::vector<Case> cases = {
      {"alone", {}},
      {"beside 4 silent and 4 never-reading processes",
       {{4, u"--hold", false, "connections", 1}, {4, u"--no-read 6000", false, "connections", 1}}},
      {"beside 8 silent and 8 never-reading processes",
       {{8, u"--hold", false, "connections", 1}, {8, u"--no-read 6000", false, "connections", 1}}},
  };
  int client = 0;
  for (std::size_t k = 0; k < (env ? cases.size() : cases.size() - 1); ++k) {
    const Case& c = cases[k];
    const ::testing::ScopedTrace trace(__FILE__, __LINE__, c.what);
    const std::vector<w32::DWORD> hostile = Start(c.beside);
    int outOfOrder = 0, incomplete = 0;
    long slowest = 0;  // ms, the longest exchange of a client
    for (int round = 0; round < rounds; ++round) {
      const w32::DWORD pid = StartPeer(u"C:\\Users\\user\\client" + w32::sim::Widen(std::to_string(client++)) + u".exe",
                                       u"", w32::ctl::Token{});
      const std::string prefix = "ShutdownProgress " + std::to_string(pid) + " ";
      std::vector<std::string> got;
      auto executed = [&] {
        got.clear();
        for (const auto& call : commands_.Calls())
          if (call.rfind(prefix, 0) == 0) got.push_back(call.substr(prefix.size()));
        return got.size();
      };
      // Waited for while the client gets on (a loaded machine is slow, and it may lose races for
      // an instance), at most 30 s for each message; once it is done, what it wrote is executed
      // within seconds, or lost.
      bool done = false;
      for (std::size_t seen = 0; !done;) {
        const std::size_t before = seen;
        testsupport::Eventually(
            [&] {
              seen = executed();
              done = PeerRecord(pid).value("done", false);
              return done || seen > before;
            },
            30s);
        if (!done && seen == before) break;
      }
      ASSERT_TRUE(done) << "round " << round << ": " << got.size() << " of 60 executed, the client stuck";
      slowest = std::max(slowest, PeerRecord(pid).value("slowestMs", 0L));
      testsupport::Eventually([&] { return executed() >= stages.size(); }, 10s);
      const bool all = got.size() >= stages.size();
      incomplete += !all;
      outOfOrder += all && got != stages;
      EXPECT_EQ(got, stages) << "round " << round << ": " << got.size() << " of 60 executed";
    }
    StopPeers(hostile);
    std::filesystem::remove(w32::sim::Root() / "peer" / "stop");
    std::cout << "[ figures  ] " << c.what << ": " << rounds << " rounds of 60 messages back to back, " << incomplete
              << " with messages lost, " << outOfOrder << " out of order; the slowest exchange " << slowest
              << " ms\n";
  }
}

// Thousands of connections beside sixteen held ones, closed at once, with a message, with a reply
// never read and with a reply read: the server's threads and handles are as they were.
TEST_F(Hostile, ThousandsOfConnectionsLeaveThreadsAndHandlesAsTheyWere) {
  auto entries = [](const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  };
  std::vector<w32::DWORD> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(StartPeer(u"C:\\Users\\user\\hold" + w32::sim::Widen(std::to_string(i)) + u".exe", u"--hold",
                             w32::ctl::Token{}));
    const w32::DWORD pid = held.back();
    ASSERT_TRUE(WaitUntil([&] { return PeerRecord(pid).value("connections", 0) == 1; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return logs_->count("[] [info] Process request") == 16; }));
  ASSERT_TRUE(Listening());
  const char* env = std::getenv("VIGILOR_PIPE_ROUND_SECONDS");
  const long count = env ? 5000 : 500;
  const w32::DWORD cycler =
      StartPeer(u"C:\\Users\\user\\cycle.exe", u"--cycle " + w32::sim::Widen(std::to_string(count)), w32::ctl::Token{});
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(cycler).contains("argv"); }));
  // Counted with the cycler started (the platform watches it with a thread and a handle of its own).
  const std::size_t threads = entries("/proc/self/task"), handles = entries("/proc/self/fd");
  const auto before = std::chrono::steady_clock::now();
  std::ofstream(w32::sim::Root() / "peer" / (std::to_string(cycler) + ".go")) << "go";
  ASSERT_TRUE(WaitUntil([&] { return PeerRecord(cycler).value("done", false); }, 6min)) << PeerRecord(cycler).dump();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before);
  const auto record = PeerRecord(cycler);
  EXPECT_EQ(record.value("connections", 0L), count);
  EXPECT_EQ(record.value("answered", 0L), count / 4);
  // The cycler's connections are all gone; the sixteen and a listening instance remain.
  ASSERT_TRUE(WaitUntil([&] {
    const auto pipe = Pipes::instance(kPipeName);
    return !pipe.is_null() && pipe["instances"].size() == 17 && pipe.value("state", "") == "listening";
  })) << Pipes::instance(kPipeName).dump();
  std::size_t threadsAfter = 0, handlesAfter = 0;
  EXPECT_TRUE(WaitUntil([&] {
    threadsAfter = entries("/proc/self/task");
    handlesAfter = entries("/proc/self/fd");
    return threadsAfter == threads && handlesAfter == handles;
  }));
  std::cout << "[ figures  ] " << count << " connections beside 16 held in " << took.count() << " s; threads "
            << threads << " -> " << threadsAfter << ", file descriptors " << handles << " -> " << handlesAfter << "\n";
  EXPECT_LT(took, 5min);
  for (const w32::DWORD pid : held) EXPECT_EQ(PeerRecord(pid).value("connections", 0), 1) << pid;
  StopPeers();
}

// Run by Hostile.PeersEndWithTheTestThatStartedThem in a process of its own: starts a peer of each
// hostile mode, writes their ids and its sim root, and waits to be killed.
TEST_F(Hostile, StartsPeersAndWaitsToBeKilled) {
  const char* out = std::getenv("VIGILOR_PEER_PARENT_PIDS");
  if (!out) GTEST_SKIP() << "run by Hostile.PeersEndWithTheTestThatStartedThem";
  const std::vector<std::u16string> modes = {u"--hold", u"--burst 16", u"--no-read 6000", u"--churn",
                                             u"--squat " + w32::sim::Widen(OtherUser().user)};
  nlohmann::json j{{"root", w32::sim::Root().string()}, {"pids", nlohmann::json::array()}};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const bool squat = i + 1 == modes.size();
    const w32::DWORD pid = StartPeer((squat ? u"C:\\Users\\other\\peer" : u"C:\\Users\\user\\peer") +
                                         w32::sim::Widen(std::to_string(i)) + u".exe",
                                     modes[i], squat ? OtherUser() : w32::ctl::Token{});
    ASSERT_TRUE(WaitUntil([&] { return PeerRecord(pid).contains("argv"); }));
    j["pids"].push_back(pid);
  }
  std::ofstream(std::string(out) + ".tmp") << j.dump();
  fs::rename(std::string(out) + ".tmp", out);
  std::this_thread::sleep_for(60s);
}

TEST(PeersOfAKilledTest, EndWithIt) {
  const fs::path pidsFile = fs::temp_directory_path() / ("vigilor-peer-parent-" + std::to_string(::getpid()) + ".json");
  const std::string filter = "--gtest_filter=Hostile.StartsPeersAndWaitsToBeKilled";
  const std::string var = "VIGILOR_PEER_PARENT_PIDS=" + pidsFile.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(var.c_str()));
  env.push_back(nullptr);
  const std::string self = fs::canonical("/proc/self/exe").string();
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  pid_t parent = 0;
  ASSERT_EQ(posix_spawn(&parent, self.c_str(), &io, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&io);
  nlohmann::json started;
  const bool ready = testsupport::Eventually(
      [&] {
        std::ifstream in(pidsFile);
        if (!in) return false;
        started = nlohmann::json::parse(in, nullptr, false);
        return started.is_object();
      },
      60s);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  ASSERT_TRUE(ready);
  // Gone, or a zombie nobody reaps yet: either way it runs no more.
  auto running = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  for (const auto& pid : started["pids"])
    EXPECT_TRUE(testsupport::Eventually([&] { return !running(pid.get<int>()); }, 10s)) << pid;
  std::error_code ec;
  fs::remove_all(started.value("root", ""), ec);
  fs::remove(pidsFile, ec);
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
