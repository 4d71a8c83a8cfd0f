#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "data_collection/data_collection_service.h"
#include "thread_support.h"
#include "testsupport/perception_log_capture.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"

using namespace Ombrivance::DataCollection;

namespace {

struct Seen {
  std::mutex m;
  std::vector<std::string> records;  // "<handler>:<timestamp>@<thread>"
  void Add(const std::string& s) {
    std::lock_guard lk(m);
    records.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(m);
    return records;
  }
};

class RecordingHandler : public DataHandlerInterface {
 public:
  RecordingHandler(std::string name, Seen& seen, threads::Gate* gate = nullptr)
      : name_(std::move(name)), seen_(seen), gate_(gate) {}
  bool Initialize(const YAML::Node&) override { return true; }
  void ProcessData(const CollectionItem& item) override {
    const auto stamp = std::visit([](const auto& r) { return r.timestamp; }, item);
    if (gate_ != nullptr && stamp == 1000) {
      busy = true;
      gate_->Wait();
    }
    seen_.Add(name_ + ":" + std::to_string(stamp) + "@" + threads::CurrentThreadName());
  }
  std::atomic<bool> busy{false};

 private:
  std::string name_;
  Seen& seen_;
  threads::Gate* gate_;
};

APDetectionFailureData Failure(std::int64_t stamp) {
  APDetectionFailureData d;
  d.timestamp = stamp;
  return d;
}

// The service is one per process, so its life is followed in one sequence.
TEST(DataCollectionService, Lifecycle) {
  testsupport::PerceptionLogCapture log;
  auto& service = DataCollectionService::GetInstance();

  EXPECT_FALSE(service.Start());
  EXPECT_TRUE(log.containsSubstring("[error] DataCollectionService not initialized"));
  EXPECT_FALSE(service.QueueData(Failure(1)));

  ASSERT_TRUE(service.Initialize(YAML::Load("queue_size: 2\nwait_time_ms: 0\n")));
  EXPECT_TRUE(service.Initialize(YAML::Load("queue_size: 50\n")));
  EXPECT_TRUE(log.containsSubstring("[warning] DataCollectionService already initialized"));

  Seen seen;
  threads::Gate gate;
  auto handler = std::make_unique<RecordingHandler>("first", seen, &gate);
  auto* first = handler.get();
  EXPECT_TRUE(service.RegisterHandler("ap_failure", std::move(handler)));
  EXPECT_FALSE(service.RegisterHandler("ap_failure", std::make_unique<RecordingHandler>("second", seen)));
  EXPECT_TRUE(log.containsSubstring("[warning] Handler already registered for collection type: ap_failure"));

  EXPECT_FALSE(service.QueueData(Failure(1)));  // not running yet
  ASSERT_TRUE(service.Start());
  EXPECT_TRUE(log.containsSubstring("[info] DataCollectionService started"));

  // The first settings hold: capacity 2 while the worker is busy with one record.
  ASSERT_TRUE(service.QueueData(Failure(1000)));
  ASSERT_TRUE(threads::WaitUntil([&] { return first->busy.load(); }));
  EXPECT_TRUE(service.QueueData(Failure(2)));
  CollectionData orphan;
  orphan.timestamp = 3;
  orphan.collection_type = "nobody";
  EXPECT_TRUE(service.QueueData(orphan));
  EXPECT_FALSE(service.QueueData(Failure(4)));
  gate.Open();
  ASSERT_TRUE(threads::WaitUntil([&] { return log.containsSubstring("No handler registered for collection type: nobody"); }));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"first:1000@Algo-DataCollection", "first:2@Algo-DataCollection"}));

  service.Shutdown();
  EXPECT_TRUE(log.containsSubstring("[info] DataCollectionService shutdown"));
  EXPECT_FALSE(service.QueueData(Failure(5)));

  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.QueueData(Failure(6)));
  ASSERT_TRUE(threads::WaitUntil([&] { return seen.Get().size() == 3; }));
  EXPECT_EQ(seen.Get().back(), "first:6@Algo-DataCollection");
  service.Shutdown();
}

}  // namespace
