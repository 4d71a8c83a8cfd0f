// The one guard of the plug-in's exports: every export body runs through it, so
// no exception leaves an export, and (with the engine check) a missing or
// unready engine gives the neutral answer.
#pragma once

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/client_callback.h"
#include "virelith/support/client_code.h"
#include "plugin/instance.h"

namespace paneforge {

// How the log names the export: "[Name] caught ..." everywhere but PFFinalize,
// whose lines have always read "PFFinalize caught ...".
enum class LogName { Bracketed, Plain };

// Without the engine check: the body's exception is logged and gives neutral.
template <class R, class Body>
R GuardedCall(const char* name, R neutral, Body&& body, LogName style = LogName::Bracketed) noexcept {
  client_code::ExportCall call;
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    if (style == LogName::Plain) {
      vlog::error("{} caught an exception: {}", name, e.what());
    } else {
      vlog::error("[{}] caught an exception: {}", name, e.what());
    }
  } catch (...) {
    if (style == LogName::Plain) {
      vlog::error("{} caught a throwable", name);
    } else {
      vlog::error("[{}] caught a throwable", name);
    }
  }
  return neutral;
}

template <class Body>
void GuardedVoidCall(const char* name, Body&& body, LogName style = LogName::Bracketed) noexcept {
  GuardedCall(
      name, 0,
      [&] {
        std::forward<Body>(body)();
        return 0;
      },
      style);
}

// PFFinalize and UnityPluginUnload wait for the engine's threads, and PFInitialize holds the
// engine while its progress callbacks run: from inside a client callback either would wait on
// the calling thread itself. There they log and return at once; the session goes on.
inline bool RefusedInsideClientCallback(const char* name) {
  if (!InsideClientCallback()) return false;
  vlog::error("[{}] called from inside a client callback: ignored, the session goes on", name);
  return true;
}

enum class EngineTest {
  Initialized,  // I: the engine exists and its second phase completed
  Present,      // P: the engine exists (also while initialising or after a failed start)
};

// With the engine check: the body gets the engine for the length of the call.
template <class R, class Body>
R GuardedCall(const char* name, EngineTest test, R neutral, Body&& body) noexcept {
  return GuardedCall(name, neutral, [&]() -> R {
    EngineRef engine = AcquireEngine();
    if (!engine || (test == EngineTest::Initialized && !engine->IsInitialized())) {
      vlog::warn("[{}] paneforgeInstance is not initialized", name);
      return neutral;
    }
    return std::forward<Body>(body)(*engine);
  });
}

template <class Body>
void GuardedVoidCall(const char* name, EngineTest test, Body&& body) noexcept {
  GuardedCall(name, test, 0, [&](Paneforge& engine) {
    std::forward<Body>(body)(engine);
    return 0;
  });
}

}  // namespace paneforge
