#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "observability/metrics/timerEMA/timerEMA.h"
#include "observability/observability_manager.h"
#include "testsupport/client_child.h"
#include "thread_support.h"
#include "testsupport/perception_log_capture.h"
#include "utils/threaded_queue_processor/threaded_queue_processor.h"
#include "w32/ctl/clock.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"

using Ombrivance::Utils::ThreadedQueueProcessor;

namespace {

// Records items; item 1000 blocks in the callback until the gate opens.
struct Recorder {
  std::mutex m;
  std::vector<int> items;
  std::atomic<bool> inBlockingItem{false};
  threads::Gate gate;
  void operator()(int v) {
    if (v == 1000) {
      inBlockingItem = true;
      gate.Wait();
    }
    std::lock_guard lk(m);
    items.push_back(v);
  }
  std::vector<int> Items() {
    std::lock_guard lk(m);
    return items;
  }
};

TEST(QueueProcessor, RefusesItemsBeforeStartAndStopsQuietly) {
  testsupport::PerceptionLogCapture log;
  ThreadedQueueProcessor<int> p(4, "Quiet", 1000);
  EXPECT_FALSE(p.Enqueue(1));
  EXPECT_TRUE(log.containsSubstring("[error] Could not queue data on processing queue! Not in run mode!"));
  testsupport::PerceptionLogCapture afterRefusal;
  EXPECT_TRUE(p.Stop());
  EXPECT_TRUE(afterRefusal.lines().empty()) << afterRefusal.dump();
  EXPECT_FALSE(p.DiscardOldest());
}

TEST(QueueProcessor, FullQueueDropsTheItem) {
  testsupport::PerceptionLogCapture log;
  Recorder rec;
  ThreadedQueueProcessor<int> p(2, "Full", 1000);
  p.RegisterCallback([&](const int& v) { rec(v); });
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.Enqueue(1000));
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.inBlockingItem.load(); }));
  EXPECT_TRUE(p.Enqueue(1));
  EXPECT_TRUE(p.Enqueue(2));
  EXPECT_FALSE(p.Enqueue(3));
  EXPECT_TRUE(log.containsSubstring("[error] Could not queue data on processing queue!, Queue is full! 2 elements"));
  rec.gate.Open();
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.Items().size() == 3; }));
  EXPECT_EQ(rec.Items(), (std::vector<int>{1000, 1, 2}));
  EXPECT_TRUE(p.Stop());
  EXPECT_TRUE(log.containsInOrder({"[info] -> Shutting down processing queue, which has 0 elements", "[info] Threaded queue processor stopped."}));
  EXPECT_FALSE(log.containsSubstring("-> Waiting for processing to finish"));
}

TEST(QueueProcessor, CapacityZeroRefusesEverything) {
  ThreadedQueueProcessor<int> p(0, "Zero", 0);
  p.Start();
  // Also once the worker waits for an item.
  ASSERT_TRUE(threads::WaitUntil([&] { return p.Size() == 0 && p.IsRunning(); }));
  EXPECT_FALSE(p.Enqueue(1));
  p.Stop();
}

TEST(QueueProcessor, CallbacksRunInOrderOnTheNamedWorker) {
  testsupport::PerceptionLogCapture log;
  std::mutex m;
  std::vector<std::string> calls;
  std::string threadName;
  ThreadedQueueProcessor<int> p(8, "DataCollection", 1000);
  EXPECT_TRUE(Ombrivance::Observability::ObservabilityManager::GetInstance().GetMetric(
      "perception.processor_datacollection.processing_time_ms"));
  p.RegisterCallback([&](const int& v) {
    std::lock_guard lk(m);
    threadName = threads::CurrentThreadName();
    calls.push_back("a" + std::to_string(v));
  });
  p.RegisterCallback([&](const int& v) {
    if (v == 2) throw std::runtime_error("boom");
    std::lock_guard lk(m);
    calls.push_back("b" + std::to_string(v));
  });
  p.RegisterCallback([&](const int& v) {
    std::lock_guard lk(m);
    calls.push_back("c" + std::to_string(v));
  });
  ASSERT_TRUE(p.Start());
  EXPECT_TRUE(threads::WaitUntil([&] { return log.containsSubstring("Threaded queue processor started."); }));
  p.RegisterCallback([&](const int&) { ADD_FAILURE() << "registered while running"; });
  EXPECT_TRUE(log.containsSubstring("[error] Could not register callback! Currently in run mode!"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(p.Enqueue(i));
  ASSERT_TRUE(threads::WaitUntil([&] {
    std::lock_guard lk(m);
    return calls.size() == 8;
  }));
  p.Stop();
  // The throwing callback costs only its own call: the next callback and the next item run.
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "c1", "a2", "c2", "a3", "b3", "c3"}));
  EXPECT_EQ(log.countSubstring("[error] Callback of processing queue DataCollection failed: boom"), 1u);
  EXPECT_EQ(threadName, "Algo-DataCollection");
}

TEST(QueueProcessor, TimedOutStopLeavesItemsForTheNextStart) {
  testsupport::PerceptionLogCapture log;
  Recorder rec;
  ThreadedQueueProcessor<int> p(4, "Flush", 0);
  p.RegisterCallback([&](const int& v) { rec(v); });
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.Enqueue(1000));
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.inBlockingItem.load(); }));
  ASSERT_TRUE(p.Enqueue(1));
  ASSERT_TRUE(p.Enqueue(2));
  std::thread stopper([&] { p.Stop(); });
  ASSERT_TRUE(threads::WaitUntil([&] { return log.containsSubstring("-> Shutting down processing queue"); }));
  rec.gate.Open();  // the item in hand is finished before Stop returns
  stopper.join();
  EXPECT_TRUE(log.containsInOrder({"[info] -> Waiting for processing to finish, the queue has 2 elements",
                           "[info] -> Timeout reached, aborting processing thread",
                           "[info] -> Shutting down processing queue, which has 2 elements",
                           "[info] Threaded queue processor stopped."}));
  EXPECT_EQ(log.countSubstring("-> Waiting for processing to finish"), 1u);
  EXPECT_EQ(rec.Items(), (std::vector<int>{1000}));
  EXPECT_EQ(p.Size(), 2);

  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.Items().size() == 3; }));
  EXPECT_EQ(rec.Items(), (std::vector<int>{1000, 1, 2}));
  p.Stop();
}

TEST(QueueProcessor, DiscardOldestRemovesWithoutProcessing) {
  Recorder rec;
  ThreadedQueueProcessor<int> p(4, "Discard", 1000);
  p.RegisterCallback([&](const int& v) { rec(v); });
  p.Start();
  p.Enqueue(1000);
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.inBlockingItem.load(); }));
  p.Enqueue(1);
  p.Enqueue(2);
  EXPECT_TRUE(p.DiscardOldest());
  rec.gate.Open();
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.Items().size() == 2; }));
  p.Stop();
  EXPECT_EQ(rec.Items(), (std::vector<int>{1000, 2}));
}

TEST(QueueProcessor, StopFromInsideItsOwnCallback) {
  testsupport::PerceptionLogCapture log;
  std::atomic<int> handled{0};
  ThreadedQueueProcessor<int> p(4, "SelfStop", 1000);
  p.RegisterCallback([&](const int&) {
    EXPECT_TRUE(p.Stop());  // must neither join itself nor wait for itself
    ++handled;
  });
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.Enqueue(1));
  ASSERT_TRUE(threads::WaitUntil([&] { return handled.load() == 1; }));
  ASSERT_TRUE(threads::WaitUntil([&] { return !p.IsRunning(); }));
  EXPECT_FALSE(p.Enqueue(2));
  // A later Start joins the finished worker and runs a new one.
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.Enqueue(3));
  ASSERT_TRUE(threads::WaitUntil([&] { return handled.load() == 2; }));
  EXPECT_TRUE(p.Stop());
  EXPECT_FALSE(log.containsSubstring("deadlock"));
}

TEST(QueueProcessor, ManyProducers) {
  std::atomic<int> sum{0};
  ThreadedQueueProcessor<int> p(100000, "Producers", 5000);
  p.RegisterCallback([&](const int& v) { sum += v; });
  p.Start();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) p.Enqueue(1);
    });
  }
  for (auto& t : producers) t.join();
  p.Stop();  // drains within the flush time-out
  EXPECT_EQ(sum.load(), 4000);
}

// The platform clock in manual mode for one test; real again after it.
struct ManualClock {
  ManualClock() { w32::ctl::Clock::manual(std::chrono::seconds(100)); }
  ~ManualClock() { w32::ctl::Clock::real(); }
};

// The processing time is each item's own callback time: a run of many waiting items is timed
// in batches that follow each other without a gap, and a wait for the next item is not counted.
TEST(QueueProcessor, ProcessingTimeIsEachItemsCallbackTime) {
  ManualClock clock;
  Recorder rec;
  ThreadedQueueProcessor<int> p(512, "Timing", 1000);
  p.RegisterCallback([&](const int& v) {
    rec(v);
    w32::ctl::Clock::advance(std::chrono::milliseconds(v == 7 ? 4 : 2));
  });
  auto timer = std::dynamic_pointer_cast<Ombrivance::Observability::TimerEMA>(
      Ombrivance::Observability::ObservabilityManager::GetInstance().GetMetric(
          "perception.processor_timing.processing_time_ms"));
  ASSERT_TRUE(timer);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.Enqueue(1000));
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.inBlockingItem.load(); }));
  for (int i = 1; i < 300; ++i) ASSERT_TRUE(p.Enqueue(1));  // several batches behind the one in hand
  rec.gate.Open();
  ASSERT_TRUE(threads::WaitUntil([&] { return rec.Items().size() == 300 && p.Size() == 0; }));
  ASSERT_TRUE(threads::WaitUntil([&] { return timer->GetValue() > 0; }));
  EXPECT_NEAR(static_cast<double>(timer->GetValue()), 2'000'000.0, 10.0);

  // The idle worker's second is no part of the next item's 4 ms.
  w32::ctl::Clock::advance(std::chrono::seconds(1));
  ASSERT_TRUE(p.Enqueue(7));
  ASSERT_TRUE(threads::WaitUntil([&] { return timer->GetValue() > 2'000'010; }));
  EXPECT_LE(timer->GetValue(), 4'000'000);
  p.Stop();
}

// What a callback makes at its first use and keeps in a static, as a dependency's lazily made state
// is: the process's exit destroys it before the exit code registered before that first use.
struct LazyState {
  std::atomic<bool> gone{false};
  ~LazyState() {
    gone = true;
    usleep(30'000);  // the rest of the exit takes a while: a worker still running sees it
  }
};
LazyState& Lazy() {
  static LazyState state;
  return state;
}

// The process exits while the worker is in the middle of an item that uses such state: the item in
// hand ends before the state goes, and no item runs on it after; the exit ends with its code.
TEST(QueueProcessor, AnExitLetsTheItemInHandEndBeforeWhatItUsesGoes) {
  const testsupport::ClientRun run = testsupport::RunClient(
      [] {
        static std::atomic<int> handled{0};
        auto* processor = new ThreadedQueueProcessor<int>(64, "exiting", 100);
        processor->RegisterCallback([](const int&) {
          LazyState& state = Lazy();
          for (int step = 0; step < 20; ++step) {  // the item's work, spread over 20 ms
            if (state.gone) {
              const char line[] = "an item ran on destroyed state\n";
              (void)!write(2, line, sizeof line - 1);
              std::_Exit(99);
            }
            usleep(1000);
          }
          ++handled;
        });
        processor->Start();
        std::thread([processor] {
          for (;;) {
            processor->Enqueue(1);
            usleep(2000);
          }
        }).detach();
        while (handled.load() < 3) usleep(1000);
        std::exit(7);
      },
      60);
  ASSERT_TRUE(run.ended) << run.text;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.text;
  EXPECT_EQ(WEXITSTATUS(run.status), 7) << run.text;
  EXPECT_EQ(run.text.find("destroyed state"), std::string::npos);
}

}  // namespace
