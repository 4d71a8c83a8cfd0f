// A fault a test arms on a call of the layer, and which matching calls it hits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32::sim {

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

}  // namespace w32::sim
