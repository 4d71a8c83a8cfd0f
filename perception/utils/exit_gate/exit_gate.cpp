#include "utils/exit_gate/exit_gate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace Ombrivance::Utils::ExitGate {

namespace {

// Never destroyed: the close runs among the exit handlers, the passes until the very end.
struct State {
  std::mutex mutex;
  std::condition_variable left;
  int inside = 0;  // under mutex
};

State& St() {
  static State* s = new State;
  return *s;
}

std::atomic<bool> g_closed{false};
// Set as the image's own ends begin (an unload, or the loader's last step at the exit, after every
// exit handler): a close from then on is an unload's, which closes nothing.
std::atomic<bool> g_imageEnding{false};
// This thread's passes; trivially destructible, so nothing of it outlives the image.
thread_local int t_depth = 0;

// The process's exit takes this long at most for the passes in progress; one that outlasts it runs
// on at its own risk.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

void Close() {
  if (g_imageEnding.load() || g_closed.exchange(true)) return;
  State& s = St();
  std::unique_lock<std::mutex> lock(s.mutex);
  // The exiting thread's own passes (exit called from inside one) are not waited for.
  s.inside -= t_depth;
  s.left.wait_for(lock, kLongestWait, [&] { return s.inside <= 0; });
  s.inside += t_depth;
}

__attribute__((destructor)) void AtImageEnd() { g_imageEnding.store(true); }

void Enter() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.inside;
}

void Leave() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.inside <= 0) s.left.notify_all();
}

}  // namespace

void Arm() {
  St();
  std::atexit(&Close);
}

bool Open() { return !g_closed.load(); }

Pass::Pass() : held_(false) {
  if (g_closed.load()) return;
  Enter();
  // The close may have come between the test and the entry: its wait counts this pass, which
  // leaves again at once.
  if (g_closed.load()) {
    Leave();
    return;
  }
  held_ = true;
  ++t_depth;
}

Pass::~Pass() {
  if (!held_) return;
  --t_depth;
  Leave();
}

Outside::Outside() : depth_(t_depth) {
  if (depth_ == 0) return;
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.inside -= depth_;
  t_depth = 0;
  if (s.inside <= 0) s.left.notify_all();
}

Outside::~Outside() {
  if (depth_ == 0) return;
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.inside += depth_;
  t_depth = depth_;
}

}  // namespace Ombrivance::Utils::ExitGate
