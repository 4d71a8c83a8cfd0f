#include "gpu/performance_counter.h"

#include <cmath>
#include <vector>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "virelith/support/timing.h"

using namespace w32;

namespace paneforge {

namespace {
constexpr auto kCacheFor = std::chrono::nanoseconds(200'000'000);
}  // namespace

PerformanceCounter::PerformanceCounter(std::string objectName, std::string counterName)
    : objectName_(std::move(objectName)),
      counterName_(std::move(counterName)),
      fullPath_("\\" + objectName_ + "\\" + counterName_),
      wildcard_(fullPath_.find('*') != std::string::npos),
      lastReadTime_(steady_clock::now()) {}

PerformanceCounter::~PerformanceCounter() { CloseQuery(); }

void PerformanceCounter::CloseQuery() {
  if (query_) PdhCloseQuery(query_);
  query_ = nullptr;
  counter_ = nullptr;
  initialized_ = false;
}

bool PerformanceCounter::Initialize() {
  PDH_STATUS status = PdhOpenQueryA(nullptr, 0, &query_);
  if (status != 0) {
    vlog::error("[{}] PdhOpenQuery failed with error code: {}", fullPath_, status);
    return false;
  }
  status = PdhAddCounterA(query_, fullPath_.c_str(), 0, &counter_);
  if (status != 0) {
    vlog::error("[{}] PhdAddCounter failed with error code: {}", fullPath_, status);
    return false;
  }
  // Utilisation is a rate: the first real read needs a previous sample.
  status = PdhCollectQueryData(query_);
  if (status != 0) {
    vlog::error("[{}] PdhCollectQueryData failed with error code: {}", fullPath_, status);
    return false;
  }
  lastReadTime_ = steady_clock::now();
  initialized_ = true;
  return true;
}

double PerformanceCounter::ValueOf(const PDH_FMT_COUNTERVALUE& v) const {
  return format_ == PDH_FMT_LARGE ? static_cast<double>(v.largeValue) : v.doubleValue;
}

bool PerformanceCounter::ReadArray(double& sum) {
  DWORD bufferSize = 0;
  DWORD itemCount = 0;
  PDH_STATUS status = PdhGetFormattedCounterArrayA(counter_, format_, &bufferSize, &itemCount, nullptr);
  if (status != PDH_MORE_DATA) {
    vlog::error("[{}] first PdhGetFormattedCounterArray failed with error code: {}", fullPath_, status);
    return false;
  }
  std::vector<PDH_FMT_COUNTERVALUE_ITEM_A> items(
      (bufferSize + sizeof(PDH_FMT_COUNTERVALUE_ITEM_A) - 1) / sizeof(PDH_FMT_COUNTERVALUE_ITEM_A));
  status = PdhGetFormattedCounterArrayA(counter_, format_, &bufferSize, &itemCount, items.data());
  if (status != 0) {
    vlog::error("[{}] second PdhGetFormattedCounterArray failed with error code: {}", fullPath_, status);
    return false;
  }
  sum = 0.0;
  for (DWORD i = 0; i < itemCount; ++i) {
    if (items[i].FmtValue.CStatus == static_cast<DWORD>(PDH_CSTATUS_VALID_DATA)) sum += ValueOf(items[i].FmtValue);
  }
  return true;
}

bool PerformanceCounter::TryGetValue(double& value) {
  if (!initialized_) {
    vlog::error("[{}] PerformanceCounter not initialized", fullPath_);
    return false;
  }
  if (steady_clock::now() - lastReadTime_ < kCacheFor) {
    value = lastValue_;
    return true;
  }
  ScopedTimer timer([](std::chrono::microseconds elapsed, steady_clock::time_point) {
    vlog::debug("TIMER[{}] => {} [us]", "PerformanceCounterTryGetValue", elapsed.count());
  });
  PDH_STATUS status = PdhCollectQueryData(query_);
  if (status != 0) {
    vlog::error("[{}] PdhCollectQueryData failed with error code: {}", fullPath_, status);
    return false;
  }
  if (wildcard_) {
    double sum = 0.0;
    if (!ReadArray(sum)) return false;
    lastValue_ = sum;
    value = sum;
    lastReadTime_ = steady_clock::now();
    return true;
  }
  PDH_FMT_COUNTERVALUE v{};
  if (PdhGetFormattedCounterValue(counter_, format_, nullptr, &v) == 0 && v.CStatus == 0) {
    lastValue_ = ValueOf(v);
    value = lastValue_;
    lastReadTime_ = steady_clock::now();
    return true;
  }
  return false;
}

PerformanceCounterManager::PerformanceCounterManager(std::string objectName, std::string counterName)
    : counter_(std::move(objectName), std::move(counterName)) {}

}  // namespace paneforge
