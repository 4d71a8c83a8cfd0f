#include "displays/display_layout.h"

#include <algorithm>
#include <tuple>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "displays/topology.h"
#include "virelith/support/text.h"

using namespace w32;

namespace paneforge {

namespace {

std::string U8(const std::u16string& s) { return WideToUtf8(s); }
bool IsVd(const DisplayConfigInfo& i) { return i.FriendlyName() == kVirtualDisplayFriendlyName; }
bool IsBuiltIn(const DisplayConfigInfo& i) { return i.target.outputTechnology == DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL; }

int KindRank(const DisplayConfigInfo& i) {
  if (IsVd(i)) return 0;
  if (IsVidorDisplayConfig(i)) return 2;
  return 1;
}

bool MoveTo(DisplayConfigInfo& i, std::int32_t x, std::int32_t y) {
  if (i.sourceMode.position.x == x && i.sourceMode.position.y == y) return false;
  i.sourceMode.position = POINTL{x, y};
  return true;
}

}  // namespace

bool DisplayLayoutManager::DisplayOrderLess(const DisplayConfigInfo& a, const DisplayConfigInfo& b) {
  return std::make_tuple(KindRank(a), a.sourceMode.position.x, a.sourceMode.position.y) <
         std::make_tuple(KindRank(b), b.sourceMode.position.x, b.sourceMode.position.y);
}

LayoutResult DisplayLayoutManager::DetermineStartingPosition(std::vector<DisplayConfigInfo>& infos) const {
  vlog::info("Received {} displays for layout", infos.size());
  if (infos.empty()) return {false, false};
  std::stable_sort(infos.begin(), infos.end(), &DisplayLayoutManager::DisplayOrderLess);
  vlog::info("The displays will be sorted in the following order:");
  for (const auto& i : infos) vlog::info(" {}", U8(i.FriendlyName()));
  auto roles = ClassifyDisplays(infos);
  if (!roles) return {false, false};
  const std::size_t n = roles->at(DisplayRole::Primary);
  std::int32_t startX = 0, startY = 0;
  for (std::size_t i = 0; i < n; ++i) startX -= static_cast<std::int32_t>(infos[i].sourceMode.width);
  if (layoutDiagonally_)
    for (std::size_t i = 1; i <= n; ++i) startY -= static_cast<std::int32_t>(infos[i].sourceMode.height);
  vlog::info("[DisplayLayoutManager::DetermineStartingPosition] Starting position is ({},{})", startX, startY);
  bool changed = layoutDiagonally_ ? LayoutDiagonally(infos, startX, startY) : LayoutAlignTop(infos, startX, startY);
  return {changed, true};
}

bool DisplayLayoutManager::LayoutAlignTop(std::vector<DisplayConfigInfo>& infos, std::int32_t startX,
                                          std::int32_t startY) const {
  vlog::info("[DisplayLayoutManager::LayoutAlignTop] startX={}, startY={}", startX, startY);
  if (infos.empty()) return false;
  bool changed = false;
  std::int32_t x = startX, h = 0;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    auto& rec = infos[i];
    if (IsVd(rec)) {
      // The virtual display's top row sits on its neighbour's last pixel row.
      if (i == 0 && infos.size() >= 2) h = static_cast<std::int32_t>(infos[1].sourceMode.height);
      const std::int32_t y = startY + h - 1;
      if (MoveTo(rec, x, y)) {
        changed = true;
        vlog::info("[DisplayLayoutManager::LayoutAlignTop] ===> VD at new position ({}, {})", x, y);
      }
    } else if (IsVidorDisplayConfig(rec)) {
      const std::int32_t y = startY + h - 1;
      if (MoveTo(rec, x, y)) {
        changed = true;
        vlog::info("[DisplayLayoutManager::LayoutAlignTop] ===> Glasses at new position ({}, {})", x, y);
      }
    } else if (MoveTo(rec, x, startY)) {
      changed = true;
      vlog::info("[DisplayLayoutManager::LayoutAlignTop] ===> New position is ({},{})", x, startY);
    }
    x += static_cast<std::int32_t>(rec.sourceMode.width);
    h = static_cast<std::int32_t>(rec.sourceMode.height);
  }
  return changed;
}

bool DisplayLayoutManager::LayoutDiagonally(std::vector<DisplayConfigInfo>& infos, std::int32_t startX,
                                            std::int32_t startY) const {
  vlog::info("DisplayLayoutManager::LayoutDiagonally. startX={}, startY={}", startX, startY);
  if (infos.empty()) return false;
  bool changed = false;
  std::int32_t x = startX, y = startY;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    auto& rec = infos[i];
    vlog::info("Display {} current position is ({},{})", U8(rec.FriendlyName()), rec.sourceMode.position.x,
                 rec.sourceMode.position.y);
    if (MoveTo(rec, x, y)) {
      changed = true;
      vlog::info("  New position is ({},{})", x, y);
    }
    if (i + 1 < infos.size()) y += static_cast<std::int32_t>(infos[i + 1].sourceMode.height);
    x += static_cast<std::int32_t>(rec.sourceMode.width);
  }
  return changed;
}

std::optional<DisplayRoleMap> DisplayLayoutManager::ClassifyDisplays(const std::vector<DisplayConfigInfo>& infos) const {
  DisplayRoleMap roles;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const auto& rec = infos[i];
    if (IsBuiltIn(rec))
      roles.try_emplace(DisplayRole::BuiltIn, i);
    else if (IsVd(rec))
      roles[DisplayRole::VirtualDisplay] = i;
    else if (IsVidorDisplayConfig(rec))
      roles[DisplayRole::Glasses] = i;
    else
      roles.try_emplace(DisplayRole::Other, i);
    if (rec.sourceMode.position.x == 0 && rec.sourceMode.position.y == 0) roles.try_emplace(DisplayRole::Primary, i);
  }
  if (!EnsurePrimary(infos, roles)) return std::nullopt;
  return roles;
}

bool DisplayLayoutManager::EnsurePrimary(const std::vector<DisplayConfigInfo>& infos, DisplayRoleMap& roles) const {
  auto has = [&](DisplayRole r) { return roles.count(r) != 0; };
  if (vdPrimary_) {
    if (!has(DisplayRole::VirtualDisplay)) {
      vlog::error("VD is set to primary, but VD is not in the configuration");
      return false;
    }
    roles[DisplayRole::Primary] = roles[DisplayRole::VirtualDisplay];
    return true;
  }
  if (has(DisplayRole::VirtualDisplay) && has(DisplayRole::Primary) &&
      roles[DisplayRole::VirtualDisplay] == roles[DisplayRole::Primary]) {
    vlog::info("The VD should not be the primary, but right now it is set as such. We will need to find a new primary");
    roles.erase(DisplayRole::Primary);
  } else if (has(DisplayRole::Glasses) && has(DisplayRole::Primary) &&
             roles[DisplayRole::Glasses] == roles[DisplayRole::Primary]) {
    vlog::info(
        "The Glasses should not be the primary, but right now it is set as such. We will need to find a new primary");
    roles.erase(DisplayRole::Primary);
  }
  if (has(DisplayRole::Primary)) return true;
  const bool vd = has(DisplayRole::VirtualDisplay), glasses = has(DisplayRole::Glasses);
  vlog::warn("No primary was found in the current display configuration");
  vlog::info("Does the VD exist? {}, Do the glasses exist? {}", vd, glasses);
  if (infos.size() == 1) {
    roles[DisplayRole::Primary] = 0;
    if (vd) vlog::warn("VD was not configured as the primary display but it is the only display that is configured");
  } else if (infos.size() == 2 && vd && glasses) {
    vlog::warn("The only configured displays are the VD and the glasses. Forcing VD the primary");
    roles[DisplayRole::Primary] = roles[DisplayRole::VirtualDisplay];
  } else if (has(DisplayRole::BuiltIn)) {
    roles[DisplayRole::Primary] = roles[DisplayRole::BuiltIn];
    const auto& rec = infos[roles[DisplayRole::BuiltIn]];
    vlog::warn("Assigning a semi-arbitrary built-in display {} at path {} as primary", U8(rec.FriendlyName()),
                 U8(rec.MonitorDevicePath()));
  } else if (has(DisplayRole::Other)) {
    roles[DisplayRole::Primary] = roles[DisplayRole::Other];
    const auto& rec = infos[roles[DisplayRole::Other]];
    vlog::warn("Assigning a semi-arbitrary display {} at path {} as primary", U8(rec.FriendlyName()),
                 U8(rec.MonitorDevicePath()));
  } else if (vd) {
    roles[DisplayRole::Primary] = roles[DisplayRole::VirtualDisplay];
    vlog::warn("VD was not configured as the primary display but there is no built-in display");
  } else {
    roles[DisplayRole::Primary] = 0;
    vlog::warn("Picking {} at path {} as primary randomly", U8(infos[0].FriendlyName()), U8(infos[0].MonitorDevicePath()));
  }
  return true;
}

}  // namespace paneforge
