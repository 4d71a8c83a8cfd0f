// The monitors the desktop app can mirror, and the list control that offers them.
#pragma once

#include <string>
#include <vector>

#include "w32/display.h"

namespace DesktopApp {

struct MonitorEntry {
  w32::HMONITOR handle = nullptr;  // null: all displays
  std::u16string name;             // the GDI device name
};

// The display monitors, then {null, "All Displays"} when there is more than one and the flag is set.
// A monitor whose information cannot be read raises the system's error.
std::vector<MonitorEntry> EnumerateMonitors(bool includeAllDisplays);

class MonitorList {
 public:
  explicit MonitorList(bool includeAllDisplays);
  // Keeps the entries still present in place, drops the others and appends the new ones in
  // ascending handle order.
  void Refresh();
  std::vector<MonitorEntry> Entries() const { return entries_; }

 private:
  std::vector<MonitorEntry> entries_;
  bool includeAllDisplays_;
};

}  // namespace DesktopApp
