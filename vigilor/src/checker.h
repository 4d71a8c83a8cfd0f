// Watches the 3D client for the service: its start and end, its staged shutdown reported over the
// pipe, stalled stages, restarts on request, and the cleanup after it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pipe_server.h"
#include "w32/clock.h"

namespace vigilor {

// Seconds a shutdown stage may last before it counts as stalled.
int StageTimeoutSeconds(const std::string& stage);

class VirelithChecker final : public PipeCommands {
 public:
  // `startPipe` false leaves the command pipe off (the supervisor alone).
  explicit VirelithChecker(bool startPipe = true);
  ~VirelithChecker() override;
  VirelithChecker(const VirelithChecker&) = delete;
  VirelithChecker& operator=(const VirelithChecker&) = delete;

  void Check();
  void SetPendingCleanClose(const std::string& pidText, const std::string& trigger) override;
  void NotifyShutdownStarting(const std::string& trigger) override;
  void ShutdownProgress(std::uint32_t pid, const std::string& stage) override;
  bool RestartVirelith(std::uint32_t pid, const std::string& exePath, const std::string& args) override;
  bool CycleGlassesUSB() override;
  std::uint32_t MonitoredPid() const override { return monitoredPid.load(); }
  bool CleanUp(const std::string& pidText, bool cleanClose, bool minimizeAll);
  void LaunchRestart();
  bool MinimizeAllFor();

  std::string QuitTrigger();

  std::atomic<bool> isRequestedClose{false};
  std::atomic<bool> pendingCleanClose{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> isRestarting{false};
  std::atomic<bool> pendingAutoLaunch{false};

 private:
  bool isRunning = false;
  std::atomic<std::uint32_t> monitoredPid{0};
  std::u16string executablePath;
  std::string restartExePath;
  std::string restartArgs;
  std::string quitTrigger;
  std::string lastStage;
  w32::steady_clock::time_point lastStageTime{};
  std::mutex stateMutex;
  std::mutex cleanupMutex;
  PipeServer pipe;
};

// Splits a restart's "Args" text: blanks separate; a double-quoted argument runs to the closing
// quote, a backslash taking the next character literally; the quotes are dropped.
std::vector<std::string> SplitRestartArgs(const std::string& text);

}  // namespace vigilor
