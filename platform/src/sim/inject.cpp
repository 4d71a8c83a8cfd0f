#include "w32/sim/inject.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "../internal/inject_internal.h"
#include "w32/clock.h"
#include "w32/strings.h"

namespace w32 {

namespace {

struct Armed {
  std::uint64_t id;
  sim::Fault fault;
  unsigned seen = 0;   // matching calls so far
  unsigned fired = 0;  // times it hit
};

struct InjectState {
  std::mutex m;
  std::atomic<unsigned> armedCount{0};
  std::uint64_t nextId = 1;
  std::vector<Armed> faults;  // arming order: the first that fires wins
  std::map<std::string, unsigned, std::less<>> firedPerCall;
  unsigned firedTotal = 0;
};

InjectState& St() {
  static InjectState* s = new InjectState;
  return *s;
}

}  // namespace

namespace sim {

bool InjectArmed(std::string_view call) {
  InjectState& s = St();
  if (s.armedCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(s.m);
  for (const auto& a : s.faults)
    if (a.fault.call == call) return true;
  return false;
}

std::optional<DWORD> InjectFire(std::string_view call, const std::vector<std::string>& args) {
  InjectState& s = St();
  std::optional<DWORD> code;
  std::chrono::nanoseconds delay{0};
  bool pass = false;
  bool raise = false;
  bool hit = false;
  {
    std::lock_guard<std::mutex> g(s.m);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
      Armed& a = *it;
      if (a.fault.call != call) continue;
      if (a.fault.match && !a.fault.match(args)) continue;
      ++a.seen;
      bool fires = false;
      bool spent = false;
      switch (a.fault.occurrence.kind) {
        case sim::Occurrence::Kind::Every: fires = true; break;
        case sim::Occurrence::Kind::Nth:
          fires = a.seen == a.fault.occurrence.n;
          spent = a.seen >= a.fault.occurrence.n;
          break;
        case sim::Occurrence::Kind::Next:
          fires = a.fired < a.fault.occurrence.n;
          spent = a.fired + 1 >= a.fault.occurrence.n;
          break;
      }
      if (!fires) {
        if (spent) {
          s.faults.erase(it);
          s.armedCount.fetch_sub(1);
        }
        // Later faults for the same call still see this call.
        if (spent) break;
        continue;
      }
      ++a.fired;
      ++s.firedPerCall[std::string(call)];
      ++s.firedTotal;
      hit = true;
      code = a.fault.code;
      delay = a.fault.delay;
      pass = a.fault.passThrough;
      raise = a.fault.raise;
      if (spent) {
        s.faults.erase(it);
        s.armedCount.fetch_sub(1);
      }
      break;
    }
  }
  if (!hit) return std::nullopt;
  if (delay.count() > 0) this_thread::sleep_for(delay);
  if (pass) return std::nullopt;
  if (raise) throw std::runtime_error("injected fault in " + std::string(call));
  return code;
}

std::string InjectUtf8(std::u16string_view s) { return ToUtf8(s); }

}  // namespace sim

namespace detail {

std::uint64_t ArmFault(sim::Fault f) {
  InjectState& s = St();
  std::lock_guard<std::mutex> g(s.m);
  std::uint64_t id = s.nextId++;
  s.faults.push_back(Armed{id, std::move(f)});
  s.armedCount.fetch_add(1);
  return id;
}

void DisarmFault(std::uint64_t id) {
  InjectState& s = St();
  std::lock_guard<std::mutex> g(s.m);
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it)
    if (it->id == id) {
      s.faults.erase(it);
      s.armedCount.fetch_sub(1);
      return;
    }
}

void ClearFaults() {
  InjectState& s = St();
  std::lock_guard<std::mutex> g(s.m);
  s.faults.clear();
  s.armedCount.store(0);
  s.firedPerCall.clear();
  s.firedTotal = 0;
}

unsigned FiredCount(std::string_view call) {
  InjectState& s = St();
  std::lock_guard<std::mutex> g(s.m);
  if (call.empty()) return s.firedTotal;
  auto it = s.firedPerCall.find(call);
  return it == s.firedPerCall.end() ? 0 : it->second;
}

}  // namespace detail

}  // namespace w32
