// The guarded call: every export body runs through it, so no exception leaves
// an export and a missing or unready engine gives the neutral answer.
#pragma once

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/instance.h"

namespace paneforge {

enum class EngineTest {
  Initialized,  // I: the engine exists and its second phase completed
  Present,      // P: the engine exists (also while initialising or after a failed start)
};

template <class R, class Body>
R GuardedCall(const char* name, EngineTest test, R neutral, Body&& body) noexcept {
  try {
    EngineRef engine = AcquireEngine();
    if (!engine || (test == EngineTest::Initialized && !engine->IsInitialized())) {
      spdlog::warn("[{}] paneforgeInstance is not initialized", name);
      return neutral;
    }
    return std::forward<Body>(body)(*engine);
  } catch (const std::exception& e) {
    spdlog::error("[{}] caught an exception: {}", name, e.what());
  } catch (...) {
    spdlog::error("[{}] caught a throwable", name);
  }
  return neutral;
}

template <class Body>
void GuardedVoidCall(const char* name, EngineTest test, Body&& body) noexcept {
  GuardedCall(name, test, 0, [&](Paneforge& engine) {
    std::forward<Body>(body)(engine);
    return 0;
  });
}

}  // namespace paneforge
