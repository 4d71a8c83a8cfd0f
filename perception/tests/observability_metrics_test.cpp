#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "observability/metrics/metrics_collector/metrics_collector.h"
#include "observability/observability_manager.h"
#include "thread_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/temp_dir.h"
#include "w32/ctl/clock.h"
#include "w32/errors.h"
#include "w32/strings.h"
#include "w32/thread.h"

using namespace Ombrivance::Observability;
namespace fs = std::filesystem;

namespace {

// Manual time from the start: 2025-01-01 00:00:00 UTC on the system clock.
const bool kManualClock = [] {
  w32::ctl::Clock::manual(std::chrono::seconds(100));
  return true;
}();

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path TempFile(const std::string& name) {
  static const testsupport::TempDir dir("perrt-metrics");
  return dir / name;
}

// "<seconds with three decimals>,<rest>"
::testing::AssertionResult RowIs(const std::string& row, const std::string& rest) {
  static const std::regex stamp(R"(^\d+\.\d{3},)");
  std::smatch m;
  if (!std::regex_search(row, m, stamp)) return ::testing::AssertionFailure() << "no time stamp: " << row;
  if (row.substr(m.length()) != rest) return ::testing::AssertionFailure() << row;
  return ::testing::AssertionSuccess();
}

TEST(Metrics, NamesAreLowerCasedAndDuplicatesRefused) {
  testsupport::PerceptionLogCapture log;
  auto timer = CreateTimerEMA("Perception.Processor_X.Processing_Time_MS", "d");
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->GetName(), "perception.processor_x.processing_time_ms");
  EXPECT_EQ(ObservabilityManager::GetInstance().GetMetric("perception.processor_x.processing_time_ms"), timer);

  auto again = CreateTimerEMA("perception.processor_x.PROCESSING_TIME_MS", "other");
  EXPECT_FALSE(again);
  EXPECT_TRUE(log.containsSubstring("[critical] The metric perception.processor_x.processing_time_ms was already registerd!"));
  EXPECT_EQ(ObservabilityManager::GetInstance().GetMetric("perception.processor_x.processing_time_ms"), timer);

  EXPECT_TRUE(timer->Unregister());
  EXPECT_TRUE(log.containsSubstring("Unregistering metric perception.processor_x.processing_time_ms, Last value:"));
  EXPECT_FALSE(ObservabilityManager::GetInstance().GetMetric("perception.processor_x.processing_time_ms"));
  EXPECT_TRUE(log.containsSubstring("[error] The metric perception.processor_x.processing_time_ms wasn't registered!"));
  EXPECT_FALSE(ObservabilityManager::GetInstance().UnregisterMetric("perception.processor_x.processing_time_ms"));
  timer.reset();
  EXPECT_TRUE(log.containsSubstring("==> Metric perception.processor_x.processing_time_ms is removed"));
}

TEST(Metrics, GaugeMovingAverageAndRow) {
  auto gauge = CreateGaugeEMA("test.gauge", "g", "px");
  ASSERT_TRUE(gauge);
  gauge->Set(10.0f);
  EXPECT_FLOAT_EQ(gauge->GetValue(), 10.0f);
  gauge->Set(20.0f);
  EXPECT_NEAR(gauge->GetValue(), 10.33f, 1e-5);
  // 100-ns ticks divided by 1e7, three decimals.
  w32::ctl::Clock::setSystemTime(w32::system_clock::time_point(w32::system_clock::duration(17'356'896'001'234'567)));
  EXPECT_EQ(gauge->ToCsvRow(), "1735689600.123,test.gauge,gauge,px,10.33,");
  EXPECT_EQ(fmt::format("{}", gauge->GetValue()), "10.33");
  gauge->Unregister();
}

TEST(Metrics, TimerAveragesMeasuredDurations) {
  testsupport::PerceptionLogCapture log;
  auto timer = CreateTimerEMA("test.timer", "t");
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->GetValue(), 0);
  EXPECT_TRUE(RowIs(timer->ToCsvRow(), "test.timer,timer,ms,0,"));

  timer->Stop();
  EXPECT_TRUE(log.containsSubstring("[warning] Called Stop on timer which didn't start"));
  EXPECT_EQ(timer->GetValue(), 0);

  timer->Start();
  w32::ctl::Clock::advance(std::chrono::milliseconds(2));
  timer->Stop();
  EXPECT_EQ(timer->GetValue(), 2'000'000);  // the first measurement replaces the average

  timer->Start();
  w32::ctl::Clock::advance(std::chrono::milliseconds(102));
  timer->Stop();
  // 2 ms + 0.033 * 100 ms
  EXPECT_NEAR(static_cast<double>(timer->GetValue()), 5'300'000.0, 1000.0);
  EXPECT_TRUE(RowIs(timer->ToCsvRow(), "test.timer,timer,ms,5,"));

  timer->Reset();
  timer->Stop();  // the open measurement was abandoned
  timer->Start();
  w32::ctl::Clock::advance(std::chrono::milliseconds(7));
  timer->Stop();
  EXPECT_EQ(timer->GetValue(), 7'000'000);
  timer->Unregister();
}

// A batch recorded at once averages as its items measured one by one would.
TEST(Metrics, TimerBatchCountsAsItsItemsOneByOne) {
  auto batched = CreateTimerEMA("test.timer_batched", "t");
  auto single = CreateTimerEMA("test.timer_single", "t");
  ASSERT_TRUE(batched && single);
  auto measure = [&](std::chrono::milliseconds d) {
    single->Start();
    w32::ctl::Clock::advance(d);
    single->Stop();
  };
  measure(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) measure(std::chrono::milliseconds(40));
  batched->Record(1'000'000, 1);
  batched->Record(120'000'000, 3);
  EXPECT_EQ(batched->GetValue(), single->GetValue());
  batched->Record(5'000'000, 0);  // an empty batch changes nothing
  EXPECT_EQ(batched->GetValue(), single->GetValue());
  batched->Unregister();
  single->Unregister();
}

TEST(MetricsCollector, WritesHeaderAndRowsToTheFile) {
  const fs::path file = TempFile("metrics.csv");
  fs::remove(file);
  auto gauge = CreateGaugeEMA("collector.gauge", "g", "ms");
  gauge->Set(4.5f);
  {
    MetricsCollector collector;
    EXPECT_TRUE(collector.Stop());  // never started
    MetricsCollector::Config config;
    config.metrics_to_console_enabled = false;
    config.metrics_to_file_enabled = true;
    config.metrics_file_path = "Z:" + file.string();
    config.collect_interval_sec = 1;
    ASSERT_TRUE(collector.Initialize(config));
    std::vector<std::string> rows;
    std::string threadName;
    std::mutex m;
    collector.RegisterCallback([&](const std::string& name, const std::string& row) {
      std::lock_guard lk(m);
      threadName = threads::CurrentThreadName();
      if (name == "collector.gauge") rows.push_back(row);
    });
    ASSERT_TRUE(collector.Start());
    ASSERT_TRUE(threads::WaitUntil([&] {
      std::lock_guard lk(m);
      return !rows.empty();
    }));
    // The next pass comes one interval later.
    ASSERT_TRUE(threads::WaitUntil([] { return !w32::ctl::Clock::waiters().empty(); }));
    w32::ctl::Clock::advance(std::chrono::seconds(1));
    ASSERT_TRUE(threads::WaitUntil([&] {
      std::lock_guard lk(m);
      return rows.size() >= 2;
    }));
    EXPECT_TRUE(collector.Stop());
    EXPECT_EQ(threadName, "Algo-MetricCollector");
  }
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.rfind("timestamp,metric,type,units,value,raw_values\n", 0), 0u) << text;
  EXPECT_NE(text.find(",collector.gauge,gauge,ms,4.5,\n"), std::string::npos) << text;

  // A second collector on the same file appends, with one more header.
  {
    MetricsCollector collector;
    MetricsCollector::Config config;
    config.metrics_to_console_enabled = false;
    config.metrics_to_file_enabled = true;
    config.metrics_file_path = "Z:" + file.string();
    ASSERT_TRUE(collector.Initialize(config));
  }
  const std::string appended = ReadFile(file);
  EXPECT_EQ(appended.rfind(text, 0), 0u);
  EXPECT_EQ(appended.substr(text.size()), "timestamp,metric,type,units,value,raw_values\n");
  gauge->Unregister();
}

TEST(MetricsCollector, NoSinksWritesNothingAndIntervalZeroRunsBackToBack) {
  const fs::path file = TempFile("unused.csv");
  fs::remove(file);
  auto gauge = CreateGaugeEMA("collector.zero", "g", "ms");
  MetricsCollector collector;
  MetricsCollector::Config config;
  config.metrics_to_console_enabled = false;
  config.metrics_to_file_enabled = false;
  config.metrics_file_path = "Z:" + file.string();
  config.collect_interval_sec = 0;
  ASSERT_TRUE(collector.Initialize(config));
  std::atomic<int> passes{0};
  collector.RegisterCallback([&](const std::string& name, const std::string&) {
    if (name == "collector.zero") ++passes;
  });
  collector.Start();
  EXPECT_TRUE(threads::WaitUntil([&] { return passes.load() >= 3; }));  // no clock movement needed
  collector.Stop();
  EXPECT_FALSE(fs::exists(file));
  gauge->Unregister();
}

TEST(MetricsCollector, YamlOverloadDecodesTheSection) {
  MetricsCollector collector;
  YAML::Node node = YAML::Load("collect_interval_sec: 3\nmetrics_to_console_enabled: false\n");
  EXPECT_TRUE(collector.Initialize(node));
}

}  // namespace

namespace {
// Still registered when the process ends: its destructor logs during exit, which must not crash.
TEST(Metrics, MetricAliveAtExit) {
  static auto kept = CreateGaugeEMA("exit.gauge", "kept until exit", "ms");
  ASSERT_TRUE(kept);
  kept->Set(1.0f);
}
}  // namespace
