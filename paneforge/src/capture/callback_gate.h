// A capture session's client callbacks end with its stop. Each callback passes the session's gate,
// which lets it start only while the session is open: once Close has returned, no callback of the
// session starts. Close waits for no client code: a callback already running may go on after it,
// and what that callback's thread touches afterwards is the thread's to keep alive (the session's
// shared state, or process-wide state that lives to the end). It waits only for a raise that has
// passed the gate and is about to hand over to the client (a few instructions of the engine's), so
// that any callback not yet handed over by then never starts. The state lives under a key that is
// never reused, so a thread that outlives the session (the GDI capture thread) may still ask.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "kernel/client_callback.h"

namespace paneforge {

class CallbackGate {
 public:
  CallbackGate();  // open, under a fresh key
  ~CallbackGate() { Close(); }
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;

  std::uint64_t Key() const { return key_; }

  // Raises the client's callback in `slot` with `args` while the gate of `key` is open; false when
  // it was closed or the slot is empty.
  template <class Slot, class... A>
  static bool RaiseFor(std::uint64_t key, const Slot& slot, A&&... args) {
    client_code::Handover handover;
    auto callback = slot.Get();
    if (!callback || !Enter(key)) return false;
    client_code::Scope scope(slot.What());
    handover.Release();
    Entered(key);
    std::invoke(*callback, std::forward<A>(args)...);
    return true;
  }
  template <class Slot, class... A>
  bool Raise(const Slot& slot, A&&... args) const {
    return RaiseFor(key_, slot, std::forward<A>(args)...);
  }
  bool IsOpen() const { return IsOpen(key_); }

  // From here on no callback through this gate starts. Returns without waiting for the client's
  // code; later calls do nothing more.
  void Close();

 private:
  static bool IsOpen(std::uint64_t key);
  // Passes an open gate (false when closed); Entered once the client's code is marked as running.
  static bool Enter(std::uint64_t key);
  static void Entered(std::uint64_t key);

  const std::uint64_t key_;
};

}  // namespace paneforge
