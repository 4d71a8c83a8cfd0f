// From captured keys and raw mouse packets to the client's records: the modifier state, the message
// of each mouse packet, and the thinning of moves and wheel steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "paneforge/contracts/input.h"
#include "paneforge/paneforge.h"
#include "w32/input.h"

namespace paneforge {

// Holds moves back and lets every N-th one go with the sum of the held motion.
struct MouseMoveData {
  unsigned n = 1;
  unsigned count = 0;
  std::int32_t totalX = 0;
  std::int32_t totalY = 0;
  bool Aggregate(AcquiredMouseEvent& event);
};

// Holds steps of one wheel within a burst and lets every N-th one go with the held sum.
struct MouseScrollData {
  unsigned n = 1;
  unsigned count = 0;
  std::int32_t message = 0;  // WM_MOUSEWHEEL or WM_MOUSEHWHEEL
  float total = 0.0f;
  std::int64_t lastForwardedUs = 0;
  std::int64_t minimalGapMs = 100;
  bool Aggregate(AcquiredMouseEvent& event);

 private:
  float& Field(AcquiredMouseEvent& event) const;
  void Release(AcquiredMouseEvent& event);
};

class InputRateLimiter {
 public:
  InputRateLimiter(int moveAggregation, int scrollAggregation);
  // Runs the three aggregators; true when the event goes to the client. A forwarded event carries
  // 0 in the fields of every aggregator that still holds them, so each delta travels exactly once.
  bool ShouldForward(AcquiredMouseEvent& event);

 private:
  MouseMoveData move_;
  MouseScrollData wheel_;
  MouseScrollData hWheel_;
};

class InputDispatcher {
 public:
  InputDispatcher() = default;
  ~InputDispatcher();
  InputDispatcher(const InputDispatcher&) = delete;
  InputDispatcher& operator=(const InputDispatcher&) = delete;

  bool Initialize(int moveAggregation, int scrollAggregation, KeyCallback key, MouseCallback mouse);
  // True when the key went to the client; false without a keyboard callback.
  bool OnKeyEvent(const w32::KBDLLHOOKSTRUCT& event, bool down);
  // False without a mouse callback; true otherwise, also when the event is held.
  bool OnMouseEvent(const w32::RAWMOUSE& mouse);
  bool HasMouseCallback() const { return static_cast<bool>(mouse_); }
  bool HasKeyCallback() const { return static_cast<bool>(key_); }

  struct Modifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool win = false;
  };
  Modifiers ModifierState() const { return modifiers_; }

 private:
  Modifiers modifiers_;
  KeyCallback key_;
  MouseCallback mouse_;
  std::unique_ptr<InputRateLimiter> limiter_;
  bool initialized_ = false;
};

// One WM_INPUT packet as GetRawInputData gave it (any size, any alignment): a mouse packet not
// carrying the injected-input marker goes to the dispatcher. Nothing outside the bytes is read.
void DispatchRawInputPacket(const std::uint8_t* data, std::size_t size, InputDispatcher& dispatcher);

// The client's plain callbacks from the engine parameters (void(AcquiredKeyEvent) and
// void(AcquiredMouseEvent)); a null pointer gives an empty function.
KeyCallback KeyCallbackOf(PFInputCallback callback);
MouseCallback MouseCallbackOf(PFInputCallback callback);

// The JSON forms of the key records (sorted keys; codes as "0x…" texts). For tests only: key
// identities are never logged.
nlohmann::json AcquiredKeyEventToJson(const AcquiredKeyEvent& event);
nlohmann::json InjectKeyEventToJson(const InjectKeyEvent& event);

// Microseconds since 1970 on the platform's system clock.
std::int64_t NowMicrosSince1970();

}  // namespace paneforge
