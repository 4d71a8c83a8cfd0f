// What a component sees of the engine that made it. The engine object itself
// belongs to the plug-in's wiring, which components never include.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "kernel/components.h"
#include "kernel/message_manager.h"
#include "paneforge/paneforge.h"

namespace paneforge {

class EngineHost {
 public:
  // Null when the engine has no such component.
  virtual std::shared_ptr<MessageManager> GetMessageManager() const = 0;
  virtual std::shared_ptr<VirtualDisplayComponent> GetVirtualDisplay() const = 0;
  virtual std::shared_ptr<InputInjectorComponent> GetInputInjector() const = 0;
  virtual std::shared_ptr<InputDispatchComponent> GetInputDispatch() const = 0;
  virtual std::shared_ptr<DesktopMonitorComponent> GetSecureDesktopMonitor() const = 0;
  virtual std::shared_ptr<DesktopMonitorComponent> GetElevationMonitor() const = 0;
  virtual std::shared_ptr<DisplayNotificationsComponent> GetWindowsEventHandler() const = 0;
  virtual std::shared_ptr<WindowManagerComponent> GetWindowManager() const = 0;
  virtual const PaneforgeParams& Params() const = 0;
  virtual nlohmann::json ToJson() = 0;

 protected:
  ~EngineHost() = default;
};

// The refresh rate the virtual monitor runs at: the client's, or 60 Hz when it asked for none.
inline std::int32_t RefreshRateOrDefault(const PaneforgeParams& params) {
  return params.refreshRate < 1 ? 60 : params.refreshRate;
}

}  // namespace paneforge
