// The GPU load: the 200 ms cache, the sum over engine instances, and the engine without counters.
#include <chrono>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "export_engine.h"
#include "gpu/performance_counter.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/pdh.h"

namespace pf = paneforge;
using namespace std::chrono_literals;
using w32::ctl::Pdh;

namespace {

constexpr const char* kPath = "\\GPU Engine(*)\\Utilization Percentage";

class GpuCounter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w32::ctl::Clock::manual(); }
  static void TearDownTestSuite() { w32::ctl::Clock::real(); }
  void SetUp() override {
    Pdh::reset();
    Pdh::addCounter("GPU Engine", "Utilization Percentage");
    Pdh::scriptSamples("GPU Engine", "Utilization Percentage",
                       {{{"pid_1_engtype_3D", 1.0}},
                        {{"pid_1_engtype_3D", 30.0}, {"pid_2_engtype_Copy", 45.5}, {"pid_3_engtype_3D", 99.0, 0xC0000BBA}},
                        {{"pid_1_engtype_3D", 60.0}, {"pid_2_engtype_Copy", 70.0}}});
    spdlog::set_level(spdlog::level::debug);
  }
  void TearDown() override {
    w32::ctl::Inject::clear();
    Pdh::reset();
  }
  testsupport::ScopedSimRoot root_;
};

TEST_F(GpuCounter, ReadsAreCachedFor200msAndSumTheValidItems) {
  pf::PerformanceCounterManager counter("GPU Engine(*)", "Utilization Percentage");
  ASSERT_TRUE(counter.Initialize());
  EXPECT_EQ(Pdh::calls("PdhCollectQueryData"), 1u);
  testsupport::LogCapture logs;
  double value = -1.0;
  // Right after Initialize: the cache answers, PDH is not asked.
  ASSERT_TRUE(counter.TryGetValue(value));
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(Pdh::calls("PdhCollectQueryData"), 1u);

  w32::ctl::Clock::advance(250ms);
  ASSERT_TRUE(counter.TryGetValue(value));
  EXPECT_DOUBLE_EQ(value, 75.5);
  EXPECT_EQ(Pdh::calls("PdhCollectQueryData"), 2u);
  EXPECT_EQ(logs.countSubstring("TIMER[PerformanceCounterTryGetValue] => "), 1u);

  w32::ctl::Clock::advance(50ms);
  ASSERT_TRUE(counter.TryGetValue(value));
  EXPECT_DOUBLE_EQ(value, 75.5);
  EXPECT_EQ(Pdh::calls("PdhCollectQueryData"), 2u);
  EXPECT_EQ(logs.countSubstring("TIMER[PerformanceCounterTryGetValue]"), 1u);

  w32::ctl::Clock::advance(200ms);
  ASSERT_TRUE(counter.TryGetValue(value));
  EXPECT_DOUBLE_EQ(value, 130.0);  // a plain sum, above 100 on a busy machine
}

TEST_F(GpuCounter, AFailedFreshReadKeepsTheCachedValue) {
  pf::PerformanceCounterManager counter("GPU Engine(*)", "Utilization Percentage");
  ASSERT_TRUE(counter.Initialize());
  w32::ctl::Clock::advance(250ms);
  double value = 0.0;
  ASSERT_TRUE(counter.TryGetValue(value));
  w32::ctl::Clock::advance(250ms);
  w32::ctl::Inject::arm({"PdhGetFormattedCounterArrayA", static_cast<w32::DWORD>(w32::PDH_INVALID_ARGUMENT)});
  testsupport::LogCapture logs;
  EXPECT_FALSE(counter.TryGetValue(value));
  EXPECT_TRUE(logs.containsSubstring(std::string("[") + kPath + "] first PdhGetFormattedCounterArray failed with error code: "));
  w32::ctl::Inject::clear();
  // The failure kept the old read time, so the next call samples again.
  ASSERT_TRUE(counter.TryGetValue(value));
  EXPECT_DOUBLE_EQ(value, 130.0);
}

TEST_F(GpuCounter, AnUninitialisedCounterRefusesEveryRead) {
  pf::PerformanceCounterManager counter("GPU Engine(*)", "Utilization Percentage");
  testsupport::LogCapture logs;
  double value = 0.0;
  EXPECT_FALSE(counter.TryGetValue(value));
  EXPECT_FALSE(counter.TryGetValue(value));
  EXPECT_EQ(logs.count(std::string("[] [error] [") + kPath + "] PerformanceCounter not initialized"), 2u);
}

TEST_F(GpuCounter, TheEngineWithoutGpuCountersStaysInitialisedAndAnswersZero) {
  Pdh::reset();  // a machine without the GPU Engine object
  w32::ctl::display::Reset();
  exporttest::EngineParts parts;
  pf::SetComponentFactory(exporttest::Factory(parts));
  testsupport::LogCapture logs;
  PaneforgeParams p = exporttest::LightParams();
  ASSERT_TRUE(PFInitialize("", &p));
  EXPECT_TRUE(pf::AcquireEngine()->IsInitialized());
  EXPECT_TRUE(logs.containsSubstring(std::string("[") + kPath + "] PhdAddCounter failed with error code: " +
                                     std::to_string(w32::PDH_CSTATUS_NO_OBJECT)));
  EXPECT_EQ(logs.count("[] [warning] PFInitialize PerformanceCounterManager failed"), 2u);
  EXPECT_EQ(RurGetGPUUtilization(), 0.0);
  PFFinalize();
  pf::SetComponentFactory(pf::ProductComponents());
  EXPECT_EQ(Pdh::openQueries(), 0u);
}

TEST_F(GpuCounter, TheEngineAnswersFromItsCounter) {
  w32::ctl::display::Reset();
  exporttest::EngineParts parts;
  pf::SetComponentFactory(exporttest::Factory(parts));
  PaneforgeParams p = exporttest::LightParams();
  EXPECT_EQ(RurGetGPUUtilization(), 0.0);  // no engine yet
  ASSERT_TRUE(PFInitialize("", &p));
  w32::ctl::Clock::advance(250ms);
  EXPECT_DOUBLE_EQ(RurGetGPUUtilization(), 75.5);
  PFFinalize();
  pf::SetComponentFactory(pf::ProductComponents());
  EXPECT_EQ(Pdh::openQueries(), 0u);
}

}  // namespace
