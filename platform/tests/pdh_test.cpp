#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/pdh.h"
#include "w32/pdh.h"

using namespace w32;

namespace {

class PdhTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Pdh::reset();
    ctl::Pdh::addCounter("GPU Engine", "Utilization Percentage");
  }
  void TearDown() override {
    ctl::Pdh::reset();
    ctl::Inject::clear();
  }
  testsupport::ScopedSimRoot root;
};

struct Read {
  PDH_STATUS status;
  std::vector<std::pair<std::string, double>> valid;
  std::size_t invalid = 0;
};

Read ReadArray(PDH_HCOUNTER counter) {
  DWORD size = 0, count = 0;
  PDH_STATUS first = PdhGetFormattedCounterArrayA(counter, PDH_FMT_DOUBLE, &size, &count, nullptr);
  if (first != PDH_MORE_DATA) return {first, {}};
  std::vector<unsigned char> buffer(size);
  auto* items = reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_A*>(buffer.data());
  Read r{PdhGetFormattedCounterArrayA(counter, PDH_FMT_DOUBLE, &size, &count, items), {}};
  for (DWORD i = 0; i < count; ++i) {
    if (items[i].FmtValue.CStatus == 0) {
      r.valid.emplace_back(items[i].szName, items[i].FmtValue.doubleValue);
    } else {
      ++r.invalid;
    }
  }
  return r;
}

}  // namespace

TEST_F(PdhTest, AWildcardArrayFollowsTheScriptOnceARateHasTwoSamples) {
  ctl::Pdh::scriptSamples("GPU Engine", "Utilization Percentage",
                          {{{"pid_1_eng_0", 5.0}}, {{"pid_1_eng_0", 30.0}, {"pid_2_eng_1", 45.5}, {"pid_3_eng_0", 99.0, 0xC0000BBA}}});
  PDH_HQUERY query = nullptr;
  ASSERT_EQ(PdhOpenQueryA(nullptr, 0, &query), 0);
  PDH_HCOUNTER counter = nullptr;
  ASSERT_EQ(PdhAddCounterA(query, "\\GPU Engine(*)\\Utilization Percentage", 0, &counter), 0);
  ASSERT_EQ(PdhCollectQueryData(query), 0);
  Read one = ReadArray(counter);
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(one.valid.empty());  // a rate needs two samples
  EXPECT_EQ(one.invalid, 1u);
  ASSERT_EQ(PdhCollectQueryData(query), 0);
  Read two = ReadArray(counter);
  EXPECT_EQ(two.valid, (std::vector<std::pair<std::string, double>>{{"pid_1_eng_0", 30.0}, {"pid_2_eng_1", 45.5}}));
  EXPECT_EQ(two.invalid, 1u);
  EXPECT_EQ(ctl::Pdh::calls("PdhCollectQueryData"), 2u);
  EXPECT_EQ(ctl::Pdh::openQueries(), 1u);
  EXPECT_EQ(PdhCloseQuery(query), 0);
  EXPECT_EQ(ctl::Pdh::openQueries(), 0u);
  EXPECT_EQ(PdhCloseQuery(query), PDH_INVALID_HANDLE);
}

TEST_F(PdhTest, PathsTheMachineDoesNotHaveAndArmedStatusesFail) {
  PDH_HQUERY query = nullptr;
  ASSERT_EQ(PdhOpenQueryA(nullptr, 0, &query), 0);
  PDH_HCOUNTER counter = nullptr;
  EXPECT_EQ(PdhAddCounterA(query, "\\Processor(*)\\% Processor Time", 0, &counter), PDH_CSTATUS_NO_OBJECT);
  EXPECT_EQ(PdhAddCounterA(query, "\\GPU Engine(*)\\Running Time", 0, &counter), PDH_CSTATUS_NO_COUNTER);
  EXPECT_EQ(PdhAddCounterA(query, "GPU Engine", 0, &counter), PDH_CSTATUS_BAD_COUNTERNAME);
  EXPECT_EQ(PdhCollectQueryData(query), PDH_NO_DATA);  // no counter yet
  ctl::Inject::arm({"PdhAddCounterA", static_cast<DWORD>(PDH_CSTATUS_NO_OBJECT), {}, ctl::Occurrence::next(1)});
  EXPECT_EQ(PdhAddCounterA(query, "\\GPU Engine(*)\\Utilization Percentage", 0, &counter), PDH_CSTATUS_NO_OBJECT);
  ASSERT_EQ(PdhAddCounterA(query, "\\GPU Engine(*)\\Utilization Percentage", 0, &counter), 0);
  ctl::Inject::arm({"PdhCollectQueryData", static_cast<DWORD>(PDH_NO_DATA), {}, ctl::Occurrence::next(1)});
  EXPECT_EQ(PdhCollectQueryData(query), PDH_NO_DATA);
  PdhCloseQuery(query);
}

TEST_F(PdhTest, ASingleInstanceReadsOneValueInTheAskedFormat) {
  ctl::Pdh::addCounter("Memory", "Available MBytes", false);
  ctl::Pdh::scriptSamples("Memory", "Available MBytes", {{{"", 2048.4}}});
  PDH_HQUERY query = nullptr;
  ASSERT_EQ(PdhOpenQueryA(nullptr, 0, &query), 0);
  PDH_HCOUNTER counter = nullptr;
  ASSERT_EQ(PdhAddCounterA(query, "\\Memory\\Available MBytes", 0, &counter), 0);
  ASSERT_EQ(PdhCollectQueryData(query), 0);
  PDH_FMT_COUNTERVALUE v{};
  ASSERT_EQ(PdhGetFormattedCounterValue(counter, PDH_FMT_LARGE, nullptr, &v), 0);
  EXPECT_EQ(v.CStatus, 0u);
  EXPECT_EQ(v.largeValue, 2048);
  ASSERT_EQ(PdhGetFormattedCounterValue(counter, PDH_FMT_DOUBLE, nullptr, &v), 0);
  EXPECT_DOUBLE_EQ(v.doubleValue, 2048.4);
  PdhCloseQuery(query);
}
