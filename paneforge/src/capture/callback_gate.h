// A capture session's client callbacks end with its stop. Each callback is raised through the
// session's gate, which lets it through only while the session is open; closing the gate waits
// for one of its callbacks still running on another thread, so once the stop returns no callback
// names the session. A stop made from inside a capture callback does not wait: two callbacks
// that stop each other's sessions would wait for each other. The state lives under a key that is
// never reused, so a thread that outlives the session (the GDI capture thread) may still ask.
#pragma once

#include <cstdint>
#include <utility>

namespace paneforge {

class CallbackGate {
 public:
  CallbackGate();  // open, under a fresh key
  ~CallbackGate() { Close(); }
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;

  std::uint64_t Key() const { return key_; }

  // Runs `raise` only while the gate of `key` is open; false when it was closed.
  template <class F>
  static bool RaiseFor(std::uint64_t key, F&& raise) {
    if (!Enter(key)) return false;
    struct Leaving {
      std::uint64_t key;
      ~Leaving() { Leave(key); }
    } leaving{key};
    std::forward<F>(raise)();
    return true;
  }
  template <class F>
  bool Raise(F&& raise) const {
    return RaiseFor(key_, std::forward<F>(raise));
  }

  // From here on no callback through this gate starts; outside a capture callback, it also
  // returns only once none runs on another thread. Later calls do nothing more.
  void Close();

 private:
  static bool Enter(std::uint64_t key);
  static void Leave(std::uint64_t key);

  const std::uint64_t key_;
};

}  // namespace paneforge
