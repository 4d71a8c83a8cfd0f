// The one owned thread every deliverable starts: a stop ends its body's sleep at once, whoever
// lets it go joins it, and a thread that lets go of itself finishes alone; at the process's exit no
// thread that has ended is left unjoined. On the manual clock, so no sleep ends by time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "testsupport/client_child.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "virelith/support/client_code.h"
#include "virelith/support/periodic_thread.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/ctl/clock.h"

namespace pf = paneforge;
using namespace std::chrono_literals;

namespace {

class StoppableThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w32::ctl::Clock::manual(); }
};

// -1 while the body sleeps, then what its sleep returned (1: the time passed, 0: a stop came).
pf::StoppableThread Sleeper(std::atomic<int>& outcome) {
  return pf::StoppableThread([&outcome](const pf::StopToken& token) { outcome = token.SleepFor(1h); });
}

TEST_F(StoppableThreadTest, EveryWayOfLettingASleepingThreadGoStopsItsSleepAndJoinsIt) {
  struct Case {
    const char* name;
    void (*letGo)(std::unique_ptr<pf::StoppableThread>& thread);
  };
  const Case cases[] = {
      {"Clear", [](std::unique_ptr<pf::StoppableThread>& t) { t->Clear(); }},
      {"assigning another thread", [](std::unique_ptr<pf::StoppableThread>& t) { *t = pf::StoppableThread([] {}); }},
      {"destruction", [](std::unique_ptr<pf::StoppableThread>& t) { t.reset(); }},
  };
  for (const Case& c : cases) {
    std::atomic<int> outcome{-1};
    auto thread = std::make_unique<pf::StoppableThread>(Sleeper(outcome));
    ASSERT_TRUE(testsupport::WaitForTimedClockWaiters()) << c.name;
    c.letGo(thread);
    // Joined before the call returned: the body has already seen the stop.
    EXPECT_EQ(outcome.load(), 0) << c.name;
    EXPECT_EQ(testsupport::TimedClockWaiters(), 0u) << c.name;
    thread.reset();
  }
}

TEST_F(StoppableThreadTest, ABodyWithoutATokenRunsAndItsEndIsSeenWithoutJoining) {
  std::atomic<bool> ran{false};
  pf::StoppableThread thread([&ran] { ran = true; });
  EXPECT_TRUE(thread.Running());
  EXPECT_TRUE(testsupport::Eventually([&] { return thread.Finished(); }));
  EXPECT_TRUE(ran.load());
  // Ended but not yet joined, until the owner joins it.
  EXPECT_TRUE(thread.Running());
  thread.Join();
  EXPECT_FALSE(thread.Running());
  EXPECT_TRUE(pf::StoppableThread().Finished());
}

TEST_F(StoppableThreadTest, AThreadThatLetsGoOfItselfFinishesAlone) {
  auto owner = std::make_shared<std::optional<pf::StoppableThread>>();
  std::atomic<bool> owned{false};
  std::atomic<bool> done{false};
  std::atomic<bool> wasCurrent{false};
  *owner = pf::StoppableThread([owner, &owned, &done, &wasCurrent] {
    while (!owned.load()) std::this_thread::yield();
    wasCurrent = (*owner)->IsCurrentThread();
    owner->reset();  // joins nothing: the thread cannot join itself
    done = true;
  });
  owned = true;
  EXPECT_TRUE(testsupport::Eventually([&] { return done.load(); }));
  EXPECT_TRUE(wasCurrent.load());
}

// In a client child: the thread of `tid` has ended (gone from the process's task list), or the
// child gives up with 8.
void AwaitGone(const std::atomic<long>& tid) {
  testsupport::AwaitOrQuit([&] { return tid.load() != 0; }, 8);
  const std::string task = "/proc/self/task/" + std::to_string(tid.load());
  testsupport::AwaitOrQuit([&] { return access(task.c_str(), F_OK) != 0; }, 8);
}

// An owner that lives to the process's end, where LeakSanitizer still finds it.
template <class T, class... Args>
T* LivesToTheEnd(Args&&... args) {
  static auto* owners = new std::vector<void*>;
  T* owner = new T(std::forward<Args>(args)...);
  owners->push_back(owner);
  return owner;
}

void Say(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
}

// An owner that lives to the process's end (never destroyed, as an engine the client did not
// finalise) keeps a thread that has ended before the exit's work, ends during it or after it, and
// the client exits: it ends with its own code, and no sanitizer finds a thread left unjoined.
TEST_F(StoppableThreadTest, AtTheExitNoThreadThatHasEndedIsLeftUnjoined) {
  struct Case {
    const char* name;
    std::function<void()> child;  // runs JoinEndedThreadsAtExit between its steps
    const char* mark;             // what the child wrote once its check held
  };
  static std::atomic<long> tid{0};
  static std::atomic<bool> go{false};
  auto body = [] {
    tid = syscall(SYS_gettid);
    while (!go.load()) std::this_thread::sleep_for(1ms);
  };
  const Case cases[] = {
      {"a thread that ended before the exit",
       [body] {
         go = true;
         auto* t = LivesToTheEnd<pf::StoppableThread>(body);
         AwaitGone(tid);
         pf::JoinEndedThreadsAtExit();
         if (t->Running()) Say("its owner still holds it");
       },
       "its owner still holds it"},
      {"a thread that ends after the exit's work",
       [body] {
         LivesToTheEnd<pf::StoppableThread>(body);
         testsupport::AwaitOrQuit([] { return tid.load() != 0; }, 8);
         pf::JoinEndedThreadsAtExit();
         go = true;
         AwaitGone(tid);
         Say("ended");
       },
       "ended"},
      {"a thread started after the exit's work",
       [body] {
         pf::JoinEndedThreadsAtExit();
         go = true;
         LivesToTheEnd<pf::StoppableThread>(body);
         AwaitGone(tid);
         Say("ended");
       },
       "ended"},
      {"a periodic worker that stopped itself",
       [] {
         auto* worker = LivesToTheEnd<pf::PeriodicThread>(u"exit test");
         // Passes back to back (no period to sleep), the last once Start has returned.
         worker->Start(
             [worker] {
               if (!go.load()) return;
               tid = syscall(SYS_gettid);
               worker->Stop();
             },
             0);
         go = true;
         AwaitGone(tid);
         pf::JoinEndedThreadsAtExit();
         Say("ended");
       },
       "ended"},
      {"an owner's join after the exit's work",
       [] {
         static std::atomic<bool> returned{false};
         pf::StoppableThread t([] {
           while (!go.load()) std::this_thread::sleep_for(1ms);
           std::this_thread::sleep_for(20ms);
           returned = true;
         });
         pf::JoinEndedThreadsAtExit();
         go = true;
         t.Join();
         if (returned.load()) Say("the join waited for the body");
       },
       "the join waited for the body"},
      {"a thread inside the client's code at the exit",
       [] {
         static std::atomic<bool> inside{false};
         auto* t = LivesToTheEnd<pf::StoppableThread>([] {
           tid = syscall(SYS_gettid);
           paneforge::client_code::Scope scope("exit test");
           inside = true;
           while (!go.load()) std::this_thread::sleep_for(1ms);
         });
         testsupport::AwaitOrQuit([] { return inside.load(); }, 8);
         pf::JoinEndedThreadsAtExit();
         if (!t->JoinOrLetGo()) Say("let go");
         go = true;
         AwaitGone(tid);
       },
       "let go"},
  };
  for (const Case& c : cases) {
    const auto run = testsupport::RunClient(
        [&c] {
          c.child();
          std::exit(testsupport::kClientExitCode);
        },
        60);
    double seconds = 0;
    testsupport::ExpectExitedWith(run, testsupport::kClientExitCode, {c.mark}, c.name, seconds);
  }
}

}  // namespace
