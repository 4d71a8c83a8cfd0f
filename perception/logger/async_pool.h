// The one queue and worker that the library's asynchronous file writers share (a recording's CSV
// files, the KPI files). The pool is the library's own, not the one in spdlog's registry: a host
// that loads the library at run time has spdlog's statics destroyed before its own exit code runs,
// and that code may still stop a recording. The pool lives until the library's end, which first
// runs the writers' end work (their last rows out), then lets the worker pass every message posted
// and end.
#pragma once

#include <cstddef>
#include <memory>

namespace spdlog::details {
class thread_pool;
}

namespace Ombrivance::AsyncPool {

inline constexpr std::size_t kQueueSize = 8192;

// The pool, made on first use; null once the library has ended.
std::shared_ptr<spdlog::details::thread_pool> Get();
// The pool if one was made, without making one.
std::shared_ptr<spdlog::details::thread_pool> Current();
// Runs `fn` at the library's end, before the pool's worker ends (last registered, first run).
void AtEnd(void (*fn)());

}  // namespace Ombrivance::AsyncPool
