// The engine's view of the one virtual monitor of the indirect-display driver: request it,
// activate its path with retries, prepare the desktop around it, and take it down again.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/components.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/display.h"
#include "w32/types.h"

namespace paneforge {

class VirelithDisplay : public VirtualDisplayComponent {
 public:
  VirelithDisplay(std::string deviceString, const VirtualDisplayParams& params);
  ~VirelithDisplay() override;
  VirelithDisplay(const VirelithDisplay&) = delete;
  VirelithDisplay& operator=(const VirelithDisplay&) = delete;

  bool ActivateVD(std::int32_t gpuDeviceId) override;
  bool ActivateDisplay();
  bool Virelithify() override;
  void Unvirelithify(bool force) override;
  bool Deactivate(bool force);
  bool TurnItOn();
  void TurnItOff() override { TurnItOffResult(); }
  bool TurnItOffResult();
  static bool SendCtlToDriver(w32::DWORD code, const void* input, w32::DWORD length);
  static w32::LUID GetLUIDForDeviceID(std::uint32_t pciDeviceId);
  bool IsActive();
  bool RefreshMonitorRect() override;
  nlohmann::json ToJson() override;

  // Desktop around the monitor.
  void ShowTaskbar(bool show) override;
  void SnapshotInitiallyVisibleTaskbars();
  void FindTaskbars();
  void RestoreTaskbars();
  void HideTaskbarsLoop(const StopToken& stop);
  bool SetWallPaperToBlack();
  static bool SnapWindows(bool enable);
  std::uint32_t GetScale() override;
  bool SetScale(std::int32_t percent) override;
  static std::int32_t ReadWindowsScalingSetting();
  // The window's id is only used in the log line.
  bool IsWindowFullyInDisplay(std::int32_t windowId, w32::HWND hwnd);
  static std::string GetDisplayDriverVersion();
  static bool CheckDisplayDriverVersion(const std::string& minimum);

  // Snapshots taken under the object's lock.
  bool Configured() const override;
  w32::RECT MonitorRect() const override;
  w32::DISPLAY_DEVICEA DisplayDevice() const;
  w32::HWND VdTaskbar() const;
  const VirtualDisplayParams& Params() const { return params_; }
  // The request TurnItOn sends.
  vdd::EnableMonitorRequest EnableRequest() const;

 private:
  std::optional<w32::DISPLAY_DEVICEA> LookUpDevice();  // stores a found record
  bool WaitForDisplayDevice();                         // 25 look-ups, 200 ms apart
  bool SetRectFromGdiName(const std::string& gdiName);
  std::string GdiName() const;
  void ClearTaskbarHider();

  const std::string deviceString_;
  const VirtualDisplayParams params_;

  mutable std::mutex mutex_;  // guards everything below except the thread objects' insides
  w32::LUID adapterId_{};
  w32::UINT32 sourceId_ = 0;
  bool configured_ = false;
  w32::DISPLAY_DEVICEA displayDevice_{};
  vdd::EnableMonitorRequest enableRequest_{};
  w32::HWND vdTaskbar_ = nullptr;
  w32::HWND glassesTaskbar_ = nullptr;
  std::set<w32::HWND> hiddenTaskbars_;
  std::vector<w32::HWND> initiallyVisibleTaskbars_;
  w32::RECT monitorRect_{};

  // Replaced and joined outside mutex_; slotMutex_ serialises who swaps them.
  std::mutex slotMutex_;
  StoppableThread taskbarHider_;
  StoppableThread backgroundWorker_;
};

}  // namespace paneforge
