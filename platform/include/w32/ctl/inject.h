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

namespace w32::ctl {

// Which matching calls a fault hits (calls are counted only when the matcher accepts them).
struct Occurrence {
  enum class Kind { Nth, Next, Every };
  Kind kind = Kind::Every;
  unsigned n = 0;
  static Occurrence nth(unsigned n) { return {Kind::Nth, n}; }    // only the n-th (1-based)
  static Occurrence next(unsigned k) { return {Kind::Next, k}; }  // the next k
  static Occurrence every() { return {Kind::Every, 0}; }
};

struct Fault {
  std::string call;  // e.g. "RegOpenKeyExW"
  DWORD code = 0;    // returned or set as the last error (an HRESULT for COM-style calls, cast)
  // Optional matcher on the argument texts; empty matches every call.
  std::function<bool(const std::vector<std::string>& args)> match;
  Occurrence occurrence = Occurrence::every();
  std::chrono::nanoseconds delay{0};  // platform time before the outcome
  bool passThrough = false;           // after the delay, let the call run normally
  // After the delay, the call throws std::runtime_error instead of failing: a fault inside the
  // layer that a caller meets as an exception.
  bool raise = false;
};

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
