// Arming failures for the calls that ask w32::sim::Injected(...).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "w32/types.h"
#include "w32/sim/inject_records.h"

namespace w32::ctl {

using Occurrence = sim::Occurrence;

using Fault = sim::Fault;

// Matches when argument `index` contains `text`, ignoring ASCII case.
std::function<bool(const std::vector<std::string>&)> ArgContains(std::size_t index, std::string text);
// Matches when argument `index` equals `text` exactly.
std::function<bool(const std::vector<std::string>&)> ArgEquals(std::size_t index, std::string text);

struct Inject {
  // Returns an id for disarm().
  static std::uint64_t arm(Fault f);
  // Arms from a JSON text (what a child reads from the sim root):
  // {"call":"CreateFileW","code":5,"argContains":[0,"state.json"],"nth":2 | "next":3,"delayMs":10,
  //  "passThrough":false,"raise":false}
  static std::uint64_t armJson(std::string_view json);
  static void disarm(std::uint64_t id);
  static void clear();
  // How many times faults fired for a call (all calls when empty).
  static unsigned fired(std::string_view call = {});
};

}  // namespace w32::ctl
