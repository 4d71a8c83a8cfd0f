// A supervisor that only records what the pipe asked of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pipe_server.h"

namespace vigilor::testing {

class RecordingCommands : public PipeCommands {
 public:
  std::uint32_t MonitoredPid() const override { return monitored; }
  void SetPendingCleanClose(const std::string& pidText, const std::string& trigger) override {
    Add("SetPendingCleanClose " + pidText + " " + trigger);
  }
  void NotifyShutdownStarting(const std::string& trigger) override { Add("NotifyShutdownStarting " + trigger); }
  void ShutdownProgress(std::uint32_t pid, const std::string& stage) override {
    Add("ShutdownProgress " + std::to_string(pid) + " " + stage);
  }
  bool RestartVirelith(std::uint32_t pid, const std::string& exePath, const std::string& args) override {
    Add("RestartVirelith " + std::to_string(pid) + " " + exePath + " " + args);
    return answer;
  }
  bool CycleGlassesUSB() override {
    Add("CycleGlassesUSB");
    return answer;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.clear();
  }

  std::uint32_t monitored = 0;
  bool answer = true;

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace vigilor::testing
