// The gate the library's workers pass to run work that reaches its dependencies (OpenCV, oneTBB,
// FFmpeg). At a process's exit Linux destroys those libraries' statics before the exit code a host
// registered before it loaded this library, while the workers still run; the gate closes when that
// destruction is about to begin, waits for the workers inside it and lets none in after, so their
// work is dropped rather than run on destroyed statics. An unload closes nothing: the library's end
// there runs before its dependencies go.
#pragma once

namespace Ombrivance::Utils::ExitGate {

// Registers the gate's close with the process's exit handlers, to run before the statics made so
// far are destroyed: called once a worker's first work has made what it uses. Cheap, never blocks.
void Arm();

// False once the exit has closed the gate.
bool Open();

// A worker's pass through the gate for one piece of work; false when the gate is closed.
class Pass {
 public:
  Pass();
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// A client's callback raised from inside a pass: the exit does not wait for it (it may wait for the
// exiting thread itself), so the pass is given up for the callback and taken again after it.
class Outside {
 public:
  Outside();
  ~Outside();
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

 private:
  int depth_;
};

}  // namespace Ombrivance::Utils::ExitGate
