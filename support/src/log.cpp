#include "virelith/support/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/details/registry.h>

namespace vlog {

namespace {

struct Kept {
  std::mutex mutex;  // held across every call into the registry, and by its end
  std::shared_ptr<spdlog::logger> last;  // the default logger when spdlog's registry went
  std::shared_ptr<spdlog::logger> first;  // the default logger the registry had when we came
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
    {
      auto& k = K();
      std::lock_guard lk(k.mutex);
      k.first = spdlog::default_logger();
    }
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

void SetDefaultLogger(std::shared_ptr<spdlog::logger> logger) {
  FollowRegistry();
  auto& k = K();
  std::lock_guard lk(k.mutex);
  if (g_registryGone.load(std::memory_order_acquire)) {
    k.last = std::move(logger);
    g_afterRegistry.store(k.last.get(), std::memory_order_release);
    return;
  }
  spdlog::set_default_logger(std::move(logger));
}

bool IsDefaultLogger(const spdlog::logger* logger) {
  auto& k = K();
  std::lock_guard lk(k.mutex);
  if (g_registryGone.load(std::memory_order_acquire)) return k.last.get() == logger;
  return spdlog::default_logger_raw() == logger;
}

void FlushEvery(std::chrono::seconds interval) {
  auto& k = K();
  std::lock_guard lk(k.mutex);
  if (!g_registryGone.load(std::memory_order_acquire)) spdlog::flush_every(interval);
}

void ForgetLogger(const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger) return;
  auto& k = K();
  std::lock_guard lk(k.mutex);
  if (g_registryGone.load(std::memory_order_acquire)) return;
  auto& registry = spdlog::details::registry::instance();
  if (registry.get_default_raw() == logger.get()) registry.set_default_logger(k.first);
  // Only our own entry under that name: another library may have registered one since.
  if (registry.get(logger->name()) == logger) registry.drop(logger->name());
}

}  // namespace vlog
