#include "virelith/support/stoppable_thread.h"

#include <algorithm>
#include <vector>

namespace paneforge {

namespace {

// Every owned thread started, for the exit's work. Never destroyed: threads start and end during
// static destruction.
struct Owned {
  std::mutex mutex;
  std::vector<std::weak_ptr<StopToken::State>> threads;
  std::size_t pruneAt = 64;
  bool exiting = false;
};

Owned& Threads() {
  static auto* owned = new Owned;
  return *owned;
}

}  // namespace

void StoppableThread::Register(const std::shared_ptr<StopToken::State>& s) {
  auto& o = Threads();
  std::lock_guard lk(o.mutex);
  if (o.exiting) {
    s->endsAlone = true;
    return;
  }
  if (o.threads.size() >= o.pruneAt) {
    std::erase_if(o.threads, [](const auto& w) { return w.expired(); });
    o.pruneAt = std::max<std::size_t>(64, 2 * o.threads.size());
  }
  o.threads.push_back(s);
}

void StoppableThread::EndOfBody(StopToken::State& s) {
  std::lock_guard lk(s.threadMutex);
  s.finished.store(true);
  // Nobody joins a thread that ends once the exit has begun: its owner may live to the end.
  if (s.endsAlone && s.thread.joinable()) s.thread.detach();
}

bool StoppableThread::Settle(const std::function<bool(std::thread&)>& end) {
  if (!state_) return true;
  auto& s = *state_;
  std::unique_lock lk(s.threadMutex);
  if (!s.owned) return true;
  if (s.id == std::this_thread::get_id()) {
    if (s.thread.joinable()) s.thread.detach();
    s.owned = false;
    return true;
  }
  s.threadChanged.wait(lk, [&] { return !s.joining; });
  if (!s.owned) return true;
  // Joined outside the lock, which the thread's end takes.
  std::thread t = std::move(s.thread);
  s.joining = true;
  lk.unlock();
  // Empty when it detached itself at the exit or the exit joined it: its body has returned.
  const bool joined = t.joinable() ? end(t) : true;
  lk.lock();
  s.joining = false;
  s.owned = false;
  s.threadChanged.notify_all();
  return joined;
}

void JoinEndedThreadsAtExit() {
  auto& o = Threads();
  std::vector<std::shared_ptr<StopToken::State>> live;
  {
    std::lock_guard lk(o.mutex);
    o.exiting = true;
    for (const auto& w : o.threads)
      if (auto s = w.lock()) live.push_back(std::move(s));
    o.threads.clear();
  }
  for (const auto& s : live) {
    std::unique_lock lk(s->threadMutex);
    if (!s->thread.joinable()) continue;  // joined, let go, or being joined by its owner
    if (!s->finished.load() || s->id == std::this_thread::get_id()) {
      s->endsAlone = true;
      continue;
    }
    // Its body has returned: the join waits only for the thread's last steps.
    std::thread t = std::move(s->thread);
    s->joining = true;
    lk.unlock();
    t.join();
    lk.lock();
    s->joining = false;
    s->threadChanged.notify_all();
  }
}

}  // namespace paneforge
