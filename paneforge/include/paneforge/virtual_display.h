// The virtual monitor of the indirect-display driver as the engine sees it, and the driver's
// monitor itself for a program that links the engine's core without an engine object (the
// cleanup tool takes it down after a crashed session).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "w32/types.h"

namespace paneforge {

// What the engine asks of the virtual monitor (refresh rate, arrangement, size).
struct VirtualDisplayParams {
  std::int32_t frequency = 60;
  bool arrangementFlag = false;
  std::int32_t width = 2880;
  std::int32_t height = 1800;
};

class VirtualDisplayComponent {  // VirelithDisplay
 public:
  virtual ~VirtualDisplayComponent() = default;
  virtual bool ActivateVD(std::int32_t gpuDeviceId) = 0;
  virtual bool Virelithify() = 0;
  virtual void Unvirelithify(bool force) = 0;
  virtual void TurnItOff() = 0;
  virtual nlohmann::json ToJson() = 0;
  // Whether the monitor was found and set up, and where it sits on the desktop.
  virtual bool Configured() const = 0;
  virtual w32::RECT MonitorRect() const = 0;
  // Reads the monitor's place on the desktop again; false when it is not found.
  virtual bool RefreshMonitorRect() { return false; }
  // The monitor's scale in percent (0 when it cannot be read), and a new one (0: the persisted value).
  virtual std::uint32_t GetScale() { return 0; }
  virtual bool SetScale(std::int32_t percent) { return false; }
  virtual void ShowTaskbar(bool show) {}
};

// The driver's monitor in every build (the engine's factory may give a build without the driver
// another one); nothing is requested or switched until it is asked to.
std::unique_ptr<VirtualDisplayComponent> MakeVirelithDisplay(std::string deviceString, const VirtualDisplayParams& params);

// Switches Windows' window snapping and arranging ("WindowArrangementActive") on or off, as a
// session's start and end do; false when a setting could not be written.
bool SnapWindows(bool enable);

}  // namespace paneforge
