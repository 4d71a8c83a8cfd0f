#include "capture/callback_gate.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace paneforge {

namespace {

struct Raising {
  std::uint64_t key;
  std::thread::id thread;
};

// The open gates and the callbacks running now. The lock is held for a look-up only, never
// during a callback, so no export waits on it for long.
struct GateState {
  std::mutex lock;
  std::condition_variable raised;
  std::vector<std::uint64_t> open;
  std::vector<Raising> raising;
  std::uint64_t nextKey = 0;
};

// Never destroyed: a session may go at exit, after the statics.
GateState& Gates() {
  static GateState& state = *new GateState;
  return state;
}

// The capture callbacks this thread is inside.
thread_local int t_raising = 0;

}  // namespace

CallbackGate::CallbackGate()
    : key_([] {
        auto& st = Gates();
        std::lock_guard lk(st.lock);
        const std::uint64_t key = ++st.nextKey;
        st.open.push_back(key);
        return key;
      }()) {}

bool CallbackGate::Enter(std::uint64_t key) {
  auto& st = Gates();
  std::lock_guard lk(st.lock);
  if (std::find(st.open.begin(), st.open.end(), key) == st.open.end()) return false;
  st.raising.push_back({key, std::this_thread::get_id()});
  ++t_raising;
  return true;
}

void CallbackGate::Leave(std::uint64_t key) {
  auto& st = Gates();
  {
    std::lock_guard lk(st.lock);
    const auto self = std::this_thread::get_id();
    auto it = std::find_if(st.raising.begin(), st.raising.end(),
                           [&](const Raising& r) { return r.key == key && r.thread == self; });
    if (it != st.raising.end()) st.raising.erase(it);
    --t_raising;
  }
  st.raised.notify_all();
}

void CallbackGate::Close() {
  auto& st = Gates();
  std::unique_lock lk(st.lock);
  std::erase(st.open, key_);
  // Inside a callback the one that runs elsewhere may be stopping this thread's session.
  if (t_raising > 0) return;
  st.raised.wait(lk, [&] {
    return std::none_of(st.raising.begin(), st.raising.end(), [&](const Raising& r) { return r.key == key_; });
  });
}

}  // namespace paneforge
