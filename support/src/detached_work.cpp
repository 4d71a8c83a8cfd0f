#include "virelith/support/detached_work.h"

#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/clock.h"
#include "w32/strings.h"
#include "w32/thread.h"

namespace paneforge {

namespace detached {
namespace {

// Whether the work has ended; the thread object itself cannot say so without joining.
struct Done {
  std::mutex mutex;
  w32::CondVar changed;
  bool done = false;
};

struct Entry {
  std::string name;
  std::shared_ptr<Done> state;
  std::shared_ptr<StoppableThread> thread = std::make_shared<StoppableThread>();
};

struct Registry {
  std::mutex mutex;
  std::list<Entry> entries;
};

Registry& GetRegistry() {
  static Registry* r = new Registry;  // lives past static destruction: threads may still end
  return *r;
}

// Joins and forgets the entries whose threads have ended (never the caller's own).
void Reap(Registry& r) {
  std::list<Entry> ended;
  {
    std::lock_guard lk(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      bool done;
      {
        std::lock_guard slk(it->state->mutex);
        done = it->state->done;
      }
      if (done && !it->thread->IsCurrentThread()) {
        auto next = std::next(it);
        ended.splice(ended.end(), r.entries, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& e : ended) e.thread->Join();
}

}  // namespace

bool Start(std::string name, std::function<void(const StopToken&)> work) {
  auto& r = GetRegistry();
  Reap(r);
  auto state = std::make_shared<Done>();
  std::lock_guard lk(r.mutex);
  Entry& e = r.entries.emplace_back();
  e.name = name;
  e.state = state;
  try {
    *e.thread = StoppableThread([name, state, work = std::move(work)](const StopToken& token) {
      try {
        w32::SetThreadDescription(w32::GetCurrentThread(), w32::ToUtf16(name).c_str());
        work(token);
      } catch (const std::exception& ex) {
        vlog::error("[{}] caught an exception: {}", name, ex.what());
      } catch (...) {
        vlog::error("[{}] caught a throwable", name);
      }
      std::lock_guard slk(state->mutex);
      state->done = true;
      state->changed.notify_all();
    });
  } catch (...) {
    r.entries.pop_back();
    throw;
  }
  return true;
}

void CancelAndJoinAll(std::chrono::milliseconds guard) {
  auto& r = GetRegistry();
  std::vector<std::shared_ptr<StoppableThread>> threads;
  std::vector<std::string> names;
  {
    std::lock_guard lk(r.mutex);
    for (auto& e : r.entries) {
      if (e.thread->IsCurrentThread()) continue;
      e.thread->RequestStop();
      threads.push_back(e.thread);
      names.push_back(e.name);
    }
  }
  // One inside the client's code is not waited for: it stays here and is joined once it has ended.
  auto deadline = w32::steady_clock::now() + guard;
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (threads[i]->WaitForEndOrClientCode(deadline) == client_code::Progress::Running)
      vlog::warn("[DetachedWork] {} did not end within {} ms", names[i], guard.count());
  Reap(r);
}

std::size_t Running() {
  auto& r = GetRegistry();
  Reap(r);
  std::lock_guard lk(r.mutex);
  return r.entries.size();
}

}  // namespace detached
}  // namespace paneforge
