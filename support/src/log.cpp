#include "virelith/support/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/details/registry.h>

namespace vlog {

namespace {

struct Kept {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> last;  // the default logger when spdlog's registry went
};

Kept& K() {
  static Kept& kept = *new Kept;
  return kept;
}

std::atomic<spdlog::logger*> g_afterRegistry{nullptr};
std::atomic<bool> g_registryGone{false};

// Made right after spdlog's registry, so destroyed right before it.
struct RegistryEnd {
  RegistryEnd() = default;
  RegistryEnd(const RegistryEnd&) = delete;
  RegistryEnd& operator=(const RegistryEnd&) = delete;
  ~RegistryEnd() {
    auto logger = spdlog::default_logger();
    auto& k = K();
    std::lock_guard lk(k.mutex);
    k.last = logger;
    g_afterRegistry.store(logger.get(), std::memory_order_release);
    g_registryGone.store(true, std::memory_order_release);
  }
};

void FollowRegistry() {
  static const bool followed = [] {
    spdlog::details::registry::instance();
    static RegistryEnd end;
    return true;
  }();
  (void)followed;
}

// Before the program's own globals, so spdlog's registry outlives them and every atexit handler
// the program registers: an export they call logs as before the exit.
struct EarlyStart {
  EarlyStart() { FollowRegistry(); }
};
[[maybe_unused]] __attribute__((init_priority(101))) EarlyStart g_earlyStart;

}  // namespace

spdlog::logger* Logger() noexcept {
  if (g_registryGone.load(std::memory_order_acquire)) return g_afterRegistry.load(std::memory_order_acquire);
  return spdlog::default_logger_raw();
}

std::shared_ptr<spdlog::logger> DefaultLogger() {
  if (g_registryGone.load(std::memory_order_acquire)) {
    auto& k = K();
    std::lock_guard lk(k.mutex);
    return k.last;
  }
  return spdlog::default_logger();
}

bool should_log(spdlog::level::level_enum level) {
  spdlog::logger* logger = Logger();
  return logger && logger->should_log(level);
}

}  // namespace vlog
