// The record of the client's code running on each thread, and an owner's stop that joins its
// thread only while it runs the engine's code: inside the client's code the thread is let go, ends
// by itself, and what it was kept with goes when it has ended.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/eventually.h"
#include "virelith/support/client_code.h"
#include "virelith/support/periodic_thread.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/clock.h"
#include "w32/thread.h"

namespace pf = paneforge;
namespace cc = paneforge::client_code;
using namespace std::chrono_literals;

namespace {

// The client's code: waits until the test lets it return.
struct Client {
  std::atomic<bool> go{false}, inside{false}, letGo{false};
  void Run() {
    cc::Scope scope("test");
    inside = true;
    while (!go) std::this_thread::sleep_for(1ms);
    letGo = cc::ThisThreadLetGo();
  }
};

struct Kept {
  explicit Kept(std::atomic<bool>& g) : gone(g) {}
  Kept(const Kept&) = delete;
  ~Kept() { gone = true; }
  std::atomic<bool>& gone;
};

// Each owner's stop: joined while the thread is in the engine's code, let go inside the client's.
TEST(ClientCode, AStopJoinsTheEnginesCodeAndLetsTheClientsGo) {
  struct Case {
    const char* name;
    // Starts a thread that calls `body` once, and stops it; the stop's answer.
    std::function<bool(std::function<void()> body)> startAndStop;
  };
  const Case cases[] = {
      {"StoppableThread",
       [](std::function<void()> body) {
         pf::StoppableThread t([body] { body(); });
         return t.ClearOrLetGo();
       }},
      {"PeriodicThread",
       [](std::function<void()> body) {
         pf::PeriodicThread t(u"client code test");
         std::atomic<bool> once{false};
         t.Start([&once, body] {
           if (!once.exchange(true)) body();
         }, 1000);
         EXPECT_TRUE(testsupport::Eventually([&] { return once.load(); }));
         return t.StopOrLetGo();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the engine's code: the stop waits for the body to end.
    std::atomic<bool> ended{false};
    EXPECT_TRUE(c.startAndStop([&] {
      std::this_thread::sleep_for(20ms);
      ended = true;
    }));
    EXPECT_TRUE(ended.load());

    // Inside the client's code, which waits for the stopping thread: let go at once.
    auto client = std::make_shared<Client>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.startAndStop([client] { client->Run(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(testsupport::Eventually([&] { return client->inside.load(); }));
    EXPECT_EQ(cc::LetGoRunning(), 1u);
    client->go = true;
    EXPECT_TRUE(testsupport::Eventually([] { return cc::LetGoRunning() == 0; }));
    EXPECT_TRUE(client->letGo.load());
  }
}

// Until its deadline a stop waits for the thread wherever it runs: a callback that returns by
// then is waited for, one that does not is let go at the deadline.
TEST(ClientCode, AStopWithADeadlineWaitsForTheClientsCodeUntilIt) {
  {
    auto client = std::make_shared<Client>();
    pf::StoppableThread t([client] { client->Run(); });
    ASSERT_TRUE(testsupport::Eventually([&] { return client->inside.load(); }));
    std::thread release([client] {
      std::this_thread::sleep_for(50ms);
      client->go = true;
    });
    EXPECT_TRUE(t.JoinOrLetGo({}, w32::steady_clock::now() + 10s));
    EXPECT_FALSE(client->letGo.load());
    release.join();
  }
  auto client = std::make_shared<Client>();
  pf::StoppableThread t([client] { client->Run(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return client->inside.load(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.JoinOrLetGo({}, w32::steady_clock::now() + 100ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);
  client->go = true;
  EXPECT_TRUE(testsupport::Eventually([] { return cc::LetGoRunning() == 0; }));
  EXPECT_TRUE(client->letGo.load());
}

// What a thread let go needs stays until it has ended; with none let go nothing is kept.
TEST(ClientCode, WhatALetGoThreadIsKeptWithGoesOnceItHasEnded) {
  std::atomic<bool> ownGone{false}, sharedGone{false}, unkeptGone{false};
  auto client = std::make_shared<Client>();
  pf::StoppableThread t([client] { client->Run(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return client->inside.load(); }));
  EXPECT_FALSE(t.JoinOrLetGo(std::make_shared<Kept>(ownGone)));
  cc::KeepUntilLetGoEnded(std::make_shared<Kept>(sharedGone));
  EXPECT_FALSE(ownGone.load());
  EXPECT_FALSE(sharedGone.load());
  client->go = true;
  EXPECT_TRUE(testsupport::Eventually([&] { return ownGone.load() && sharedGone.load(); }));
  cc::KeepUntilLetGoEnded(std::make_shared<Kept>(unkeptGone));
  EXPECT_TRUE(unkeptGone.load());
}

// A wait for the client's code elsewhere ends as soon as none runs, or at its deadline naming
// what still does; the caller's own callbacks do not count.
TEST(ClientCode, AWaitForCallbacksElsewhereEndsWhenTheyReturnOrAtItsDeadline) {
  {
    cc::Scope own("own");
    EXPECT_TRUE(cc::OnThisThread());
    EXPECT_TRUE(cc::WaitElsewhere(w32::steady_clock::now() + 10s).empty());
  }
  EXPECT_FALSE(cc::OnThisThread());
  auto client = std::make_shared<Client>();
  std::thread other([client] {
    w32::SetThreadDescription(w32::GetCurrentThread(), u"Other Thread");
    client->Run();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return client->inside.load(); }));
  const auto running = cc::WaitElsewhere(w32::steady_clock::now() + 50ms);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].what, "test");
  EXPECT_EQ(running[0].thread, "Other Thread");
  EXPECT_FALSE(running[0].letGo);
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    client->go = true;
  });
  EXPECT_TRUE(cc::WaitElsewhere(w32::steady_clock::now() + 10s).empty());
  release.join();
  other.join();
}

// A thread that has read a callback from where the client set it, but not yet entered it, is
// waited for as one inside it: a clear followed by that wait leaves no call of the old callback
// to start afterwards.
TEST(ClientCode, AWaitForCallbacksElsewhereWaitsForAThreadAboutToEnterOne) {
  std::atomic<bool> holding{false}, enter{false}, entered{false};
  std::thread raiser([&] {
    cc::Handover handover;
    holding = true;
    while (!enter) std::this_thread::sleep_for(1ms);
    cc::Scope scope("test");
    handover.Release();
    entered = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return holding.load(); }));
  EXPECT_TRUE(cc::Elsewhere().empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cc::WaitElsewhere(w32::steady_clock::now() + 50ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    enter = true;
  });
  EXPECT_TRUE(cc::WaitElsewhere(w32::steady_clock::now() + 10s).empty());
  EXPECT_TRUE(entered.load());
  release.join();
  raiser.join();
  {
    cc::Handover own;
    EXPECT_TRUE(cc::WaitElsewhere(w32::steady_clock::now() + 10s).empty());
  }
}

// Once the exit has begun it waits for a client thread running the engine's code of an export
// (not for one inside a client callback raised there), which then parks as it leaves, as does a
// thread that enters an export afterwards. In a child: the exit cannot be undone.
TEST(ClientCode, TheExitWaitsForTheEnginesCodeOfAnExportAndParksWhoeverComesOut) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::atomic<bool> inEngine{false}, finished{false}, inClient{false}, pastExport{false}, lateIn{false};
    std::thread engine([&] {
      {
        cc::ExportCall call;
        inEngine = true;
        std::this_thread::sleep_for(300ms);  // the copy pass, say
        finished = true;
      }
      pastExport = true;
    });
    std::thread client([&] {
      cc::ExportCall call;
      cc::Scope scope("sleepy");
      inClient = true;
      for (;;) std::this_thread::sleep_for(1s);
    });
    engine.detach();
    client.detach();
    while (!inEngine || !inClient) std::this_thread::sleep_for(1ms);
    cc::BeginProcessExit();
    const int left = cc::WaitForExportCalls(20s);
    const bool waited = finished;
    std::thread([&] {
      cc::ExportCall call;
      lateIn = true;
    }).detach();
    std::this_thread::sleep_for(300ms);
    if (left != 0) ::_exit(10 + left);
    if (!waited) ::_exit(2);
    if (pastExport || lateIn) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 2: did not wait for the engine's code; 3: a thread came out of an export after the exit began;
  // 10+n: n threads counted as still running the engine's code.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
