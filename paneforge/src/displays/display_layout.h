// Desktop positions of the active displays when the virtual display joins the desktop.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "displays/displays.h"

namespace paneforge {

enum class DisplayRole { Primary = 0, VirtualDisplay = 1, Glasses = 2, BuiltIn = 3, Other = 4 };
using DisplayRoleMap = std::map<DisplayRole, std::size_t>;

struct LayoutResult {
  bool changed = false;
  bool done = false;
};

class DisplayLayoutManager {
 public:
  DisplayLayoutManager(bool vdPrimary, bool layoutDiagonally) : vdPrimary_(vdPrimary), layoutDiagonally_(layoutDiagonally) {}

  LayoutResult DetermineStartingPosition(std::vector<DisplayConfigInfo>& infos) const;
  bool LayoutAlignTop(std::vector<DisplayConfigInfo>& infos, std::int32_t startX, std::int32_t startY) const;
  bool LayoutDiagonally(std::vector<DisplayConfigInfo>& infos, std::int32_t startX, std::int32_t startY) const;
  std::optional<DisplayRoleMap> ClassifyDisplays(const std::vector<DisplayConfigInfo>& infos) const;
  bool EnsurePrimary(const std::vector<DisplayConfigInfo>& infos, DisplayRoleMap& roles) const;

  // The display order: the virtual display first, the glasses last, the others between them by
  // desktop x, then y. A strict weak ordering.
  static bool DisplayOrderLess(const DisplayConfigInfo& a, const DisplayConfigInfo& b);

 private:
  bool vdPrimary_;
  bool layoutDiagonally_;
};

}  // namespace paneforge
