// Control side of composition: the recorded object tree of each desktop window target, and the
// answers of ApiInformation.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace w32::ctl {

struct Composition {
  // Every live desktop window target: {"kind", "hwnd", "isTopmost", "root": {visual…}}; visuals
  // carry "relativeSize", "anchorPoint", "relativeOffset", "size", "children" (top first) and a
  // sprite's "brush" ({"horizontalAlignmentRatio", "verticalAlignmentRatio", "stretch",
  // "surface": {"swapChain"}}).
  static nlohmann::json targets();
  // A contract present up to maxMajor, or absent; contracts never set are present.
  static void setApiContract(const std::u16string& name, bool present, std::uint16_t maxMajor = 0xFFFF);
  static void reset();
};

}  // namespace w32::ctl
