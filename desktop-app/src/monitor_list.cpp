#include "monitor_list.h"

#include <algorithm>
#include <map>

#include "w32/errors.h"
#include "w32/wgc.h"

namespace DesktopApp {

using namespace w32;

std::vector<MonitorEntry> EnumerateMonitors(bool includeAllDisplays) {
  struct Walk {
    std::vector<MonitorEntry> entries;
    DWORD error = 0;
  } walk;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
        auto* w = reinterpret_cast<Walk*>(data);
        MONITORINFOEXW info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(m, &info)) {
          w->error = GetLastError();
          return FALSE;
        }
        w->entries.push_back({m, std::u16string(info.szDevice)});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
  if (walk.error) throw hresult_error(HRESULT_FROM_WIN32(walk.error));
  if (walk.entries.size() > 1 && includeAllDisplays) walk.entries.push_back({nullptr, u"All Displays"});
  return walk.entries;
}

MonitorList::MonitorList(bool includeAllDisplays)
    : entries_(EnumerateMonitors(includeAllDisplays)), includeAllDisplays_(includeAllDisplays) {}

void MonitorList::Refresh() {
  std::map<std::uintptr_t, MonitorEntry> fresh;
  for (auto& e : EnumerateMonitors(includeAllDisplays_)) fresh[reinterpret_cast<std::uintptr_t>(e.handle)] = e;
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto it = fresh.find(reinterpret_cast<std::uintptr_t>(entries_[i].handle));
    if (it != fresh.end()) {
      fresh.erase(it);
    } else {
      gone.push_back(i);
    }
  }
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*it));
  for (auto& [h, e] : fresh) entries_.push_back(e);
}

}  // namespace DesktopApp
