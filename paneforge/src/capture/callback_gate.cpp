#include "capture/callback_gate.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace paneforge {

namespace {

// The open gates, and the raises past a gate that are handing over to the client. The lock is
// held for a look-up only, never during a callback.
struct GateState {
  std::mutex lock;
  std::condition_variable handedOver;
  std::vector<std::uint64_t> open;
  std::vector<std::uint64_t> entering;  // one key per raise between Enter and Entered
  std::uint64_t nextKey = 0;
};

// Never destroyed: a session may go at exit, after the statics.
GateState& Gates() {
  static GateState& state = *new GateState;
  return state;
}

}  // namespace

CallbackGate::CallbackGate()
    : key_([] {
        auto& st = Gates();
        std::lock_guard lk(st.lock);
        const std::uint64_t key = ++st.nextKey;
        st.open.push_back(key);
        return key;
      }()) {}

bool CallbackGate::IsOpen(std::uint64_t key) {
  auto& st = Gates();
  std::lock_guard lk(st.lock);
  return std::find(st.open.begin(), st.open.end(), key) != st.open.end();
}

bool CallbackGate::Enter(std::uint64_t key) {
  auto& st = Gates();
  std::lock_guard lk(st.lock);
  if (std::find(st.open.begin(), st.open.end(), key) == st.open.end()) return false;
  st.entering.push_back(key);
  return true;
}

void CallbackGate::Entered(std::uint64_t key) {
  auto& st = Gates();
  {
    std::lock_guard lk(st.lock);
    st.entering.erase(std::find(st.entering.begin(), st.entering.end(), key));
  }
  st.handedOver.notify_all();
}

void CallbackGate::Close() {
  auto& st = Gates();
  std::unique_lock lk(st.lock);
  std::erase(st.open, key_);
  st.handedOver.wait(lk, [&] { return std::find(st.entering.begin(), st.entering.end(), key_) == st.entering.end(); });
}

}  // namespace paneforge
