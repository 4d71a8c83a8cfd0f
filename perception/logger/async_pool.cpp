#include "logger/async_pool.h"

#include <mutex>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/details/thread_pool.h>

#include "w32/module.h"

namespace Ombrivance::AsyncPool {
namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::vector<void (*)()> atEnd;
  bool ended = false;
};

// Never destroyed: the host's exit code may still write rows after the program's statics went.
State& Shared() {
  static State& state = *new State;
  return state;
}

void End() {
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    hooks.swap(Shared().atEnd);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  std::shared_ptr<spdlog::details::thread_pool> pool;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    Shared().ended = true;
    pool.swap(Shared().pool);
  }
  // The worker passes what is queued, then ends; a writer still holding the pool keeps it until
  // it lets go, and its worker ends then.
  pool.reset();
}

// Registered as the library loads, before any exit work made at first use: it runs after all of it.
const bool kRegistered = (w32::AtModuleEnd(&End), true);

}  // namespace

std::shared_ptr<spdlog::details::thread_pool> Get() {
  (void)kRegistered;
  std::lock_guard<std::mutex> lock(Shared().mutex);
  State& s = Shared();
  if (!s.pool && !s.ended) s.pool = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
  return s.pool;
}

std::shared_ptr<spdlog::details::thread_pool> Current() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().pool;
}

void AtEnd(void (*fn)()) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  if (!Shared().ended) Shared().atEnd.push_back(fn);
}

}  // namespace Ombrivance::AsyncPool
