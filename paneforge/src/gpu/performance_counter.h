// The GPU load: one PDH counter path ("\GPU Engine(*)\Utilization Percentage"), sampled at most
// every 200 ms and reduced to the plain sum over every engine instance (so it can exceed 100).
#pragma once

#include <string>

#include "kernel/components.h"
#include "w32/clock.h"
#include "w32/pdh.h"

namespace paneforge {

class PerformanceCounter {
 public:
  PerformanceCounter(std::string objectName, std::string counterName);
  ~PerformanceCounter();
  PerformanceCounter(const PerformanceCounter&) = delete;
  PerformanceCounter& operator=(const PerformanceCounter&) = delete;

  bool Initialize();
  bool TryGetValue(double& value);
  void CloseQuery();
  const std::string& FullPath() const { return fullPath_; }

 private:
  bool ReadArray(double& sum);
  double ValueOf(const w32::PDH_FMT_COUNTERVALUE& v) const;

  std::string objectName_;
  std::string counterName_;
  w32::DWORD format_ = w32::PDH_FMT_DOUBLE;
  std::string fullPath_;
  bool initialized_ = false;
  bool wildcard_ = false;
  w32::PDH_HQUERY query_ = nullptr;
  w32::PDH_HCOUNTER counter_ = nullptr;
  double lastValue_ = 0.0;
  w32::steady_clock::time_point lastReadTime_;
};

class PerformanceCounterManager final : public GpuCounterComponent {
 public:
  PerformanceCounterManager(std::string objectName, std::string counterName);

  bool Initialize() override { return counter_.Initialize(); }
  void CloseQuery() override { counter_.CloseQuery(); }
  void SetReady(bool ready) override { ready_ = ready; }
  bool IsReady() const override { return ready_; }
  bool TryGetValue(double& value) override { return counter_.TryGetValue(value); }

 private:
  PerformanceCounter counter_;
  bool ready_ = false;
};

}  // namespace paneforge
