// What the engine uses of input redirection and gestures: the records handed to and from
// the client, the injected-input marker, and the components the engine creates and calls.
// The input component implements the interfaces and the factory functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "w32/types.h"

namespace paneforge {

class Paneforge;

// Extra information carried by every input the system injects (SendInput, mouse_event, the
// input-filter driver's inject records); hooks and raw input let input so marked pass.
inline constexpr std::uint32_t kInjectedInputMarker = 0x11111;

// Key flags of the keyboard records sent to the input-filter driver (KEYBOARD_INPUT_DATA layout):
// MakeCode carries the 8-bit scan code, an 0xE0 / 0xE1 prefix becomes KEY_E0 / KEY_E1.
inline constexpr std::uint16_t KEY_MAKE = 0;
inline constexpr std::uint16_t KEY_BREAK = 1;
inline constexpr std::uint16_t KEY_E0 = 2;
inline constexpr std::uint16_t KEY_E1 = 4;

// ---- Records handed to the client's callbacks (plain C layout, read by the client by offset) ----

struct AcquiredKeyEvent {
  std::int64_t start_time;             // µs since 1970-01-01 when the dispatcher took the key
  std::int64_t acquisition_timestamp;  // µs since 1970-01-01, just before the callback
  std::uint32_t keyCode;               // virtual-key code
  std::uint32_t scanCode;
  std::uint32_t flags;                 // KBDLLHOOKSTRUCT flags, or the driver record's key flags
  std::uint64_t extraInfo;
  std::uint32_t unitId;                // always 0
  bool down;
  bool ctrlPressed;
  bool shiftPressed;
  bool altPressed;
  bool winPressed;
};
static_assert(sizeof(AcquiredKeyEvent) == 56);
static_assert(alignof(AcquiredKeyEvent) == 8);
static_assert(offsetof(AcquiredKeyEvent, start_time) == 0);
static_assert(offsetof(AcquiredKeyEvent, acquisition_timestamp) == 8);
static_assert(offsetof(AcquiredKeyEvent, keyCode) == 16);
static_assert(offsetof(AcquiredKeyEvent, scanCode) == 20);
static_assert(offsetof(AcquiredKeyEvent, flags) == 24);
static_assert(offsetof(AcquiredKeyEvent, extraInfo) == 32);
static_assert(offsetof(AcquiredKeyEvent, unitId) == 40);
static_assert(offsetof(AcquiredKeyEvent, down) == 44);
static_assert(offsetof(AcquiredKeyEvent, ctrlPressed) == 45);
static_assert(offsetof(AcquiredKeyEvent, shiftPressed) == 46);
static_assert(offsetof(AcquiredKeyEvent, altPressed) == 47);
static_assert(offsetof(AcquiredKeyEvent, winPressed) == 48);

struct AcquiredMouseEvent {
  std::int64_t timestamp;  // µs since 1970-01-01 when the dispatcher took the raw data
  std::int64_t reserved;   // always 0
  std::int32_t message;    // window-message code of the event
  std::int32_t deltaX;     // raw device units (after aggregation: the sum of the held moves)
  std::int32_t deltaY;
  float wheelDelta;        // vertical wheel in notches
  float hWheelDelta;       // horizontal wheel in notches
};
static_assert(sizeof(AcquiredMouseEvent) == 40);
static_assert(alignof(AcquiredMouseEvent) == 8);
static_assert(offsetof(AcquiredMouseEvent, timestamp) == 0);
static_assert(offsetof(AcquiredMouseEvent, reserved) == 8);
static_assert(offsetof(AcquiredMouseEvent, message) == 16);
static_assert(offsetof(AcquiredMouseEvent, deltaX) == 20);
static_assert(offsetof(AcquiredMouseEvent, deltaY) == 24);
static_assert(offsetof(AcquiredMouseEvent, wheelDelta) == 28);
static_assert(offsetof(AcquiredMouseEvent, hWheelDelta) == 32);

// Passed by value to the client's gesture callback; the three bytes after `cancelled` are fill.
struct TouchpadGestureEventInterop {
  std::int32_t type;     // 0 swipe, 1 pinch, 3 scroll, 4 tap
  std::int32_t state;    // 0 began, 1 changed, 2 ended
  std::int32_t fingers;
  float dx;              // mm since the gesture began
  float dy;
  float scale;
  float angle;           // degrees
  bool cancelled;
};
static_assert(sizeof(TouchpadGestureEventInterop) == 32);
static_assert(alignof(TouchpadGestureEventInterop) == 4);
static_assert(offsetof(TouchpadGestureEventInterop, type) == 0);
static_assert(offsetof(TouchpadGestureEventInterop, state) == 4);
static_assert(offsetof(TouchpadGestureEventInterop, fingers) == 8);
static_assert(offsetof(TouchpadGestureEventInterop, dx) == 12);
static_assert(offsetof(TouchpadGestureEventInterop, dy) == 16);
static_assert(offsetof(TouchpadGestureEventInterop, scale) == 20);
static_assert(offsetof(TouchpadGestureEventInterop, angle) == 24);
static_assert(offsetof(TouchpadGestureEventInterop, cancelled) == 28);

// ---- Records the client hands to the injection exports (InjectKey / InjectMouse) ----

struct InputEventTime {
  std::int64_t start_time;           // set by the client
  std::int64_t acquisition;          // set by the client
  std::int64_t spatial_interaction;  // written by the injector just before it injects
  std::int64_t injection;            // written by the injector just after it injected
};
static_assert(sizeof(InputEventTime) == 32);

struct InputEvent {
  InputEventTime eventTime;
  std::int32_t targetId;  // window id
  std::int32_t action;    // keys: 2 = key up; mouse: the SendInput mouse flag to inject
};
static_assert(sizeof(InputEvent) == 40);
static_assert(offsetof(InputEvent, targetId) == 32);
static_assert(offsetof(InputEvent, action) == 36);

struct InjectKeyEvent {
  InputEvent inputEvent;
  std::int32_t keyCode;       // virtual key
  std::int32_t origVkCode;
  std::int32_t origScanCode;
  std::int32_t origFlags;
  std::uint64_t extraInfo;
  std::int32_t origUnitId;
};
static_assert(sizeof(InjectKeyEvent) == 72);
static_assert(alignof(InjectKeyEvent) == 8);
static_assert(offsetof(InjectKeyEvent, keyCode) == 40);
static_assert(offsetof(InjectKeyEvent, origVkCode) == 44);
static_assert(offsetof(InjectKeyEvent, origScanCode) == 48);
static_assert(offsetof(InjectKeyEvent, origFlags) == 52);
static_assert(offsetof(InjectKeyEvent, extraInfo) == 56);
static_assert(offsetof(InjectKeyEvent, origUnitId) == 64);

struct InjectMouseEvent {
  InputEvent inputEvent;
  float x;  // fraction of the target rectangle (wheels: horizontal notches)
  float y;  // (wheels: vertical notches)
};
static_assert(sizeof(InjectMouseEvent) == 48);
static_assert(offsetof(InjectMouseEvent, x) == 40);
static_assert(offsetof(InjectMouseEvent, y) == 44);

// Mouse actions of InjectMouseEvent (SendInput mouse flags).
inline constexpr std::int32_t kMouseActionMove = 0x1;
inline constexpr std::int32_t kMouseActionLeftDown = 0x2;
inline constexpr std::int32_t kMouseActionLeftUp = 0x4;
inline constexpr std::int32_t kMouseActionRightDown = 0x8;
inline constexpr std::int32_t kMouseActionRightUp = 0x10;
inline constexpr std::int32_t kMouseActionMiddleDown = 0x20;
inline constexpr std::int32_t kMouseActionMiddleUp = 0x40;
inline constexpr std::int32_t kMouseActionXDown = 0x80;
inline constexpr std::int32_t kMouseActionXUp = 0x100;
inline constexpr std::int32_t kMouseActionWheel = 0x800;
inline constexpr std::int32_t kMouseActionHWheel = 0x1000;
inline constexpr std::int32_t kKeyActionUp = 2;

// ---- Gestures ----

struct GestureEvent {
  std::int32_t type;
  std::int32_t state;
  std::int32_t fingers;
  float dx;
  float dy;
  float scale;
  float angle;
  bool cancelled;
  std::uint64_t timestampUs;  // performance-counter µs; not passed on to the client
};

using KeyCallback = std::function<void(AcquiredKeyEvent)>;
using MouseCallback = std::function<void(AcquiredMouseEvent)>;
using GestureCallback = std::function<void(const GestureEvent&)>;
using GestureInteropCallback = void (*)(TouchpadGestureEventInterop);

// ---- Components the engine creates and calls ----

// Hooks and raw-input threads; one per engine, created in the input phase.
class InputDispatchAdaptor {
 public:
  virtual ~InputDispatchAdaptor() = default;  // logs, finalises its threads, never throws
  virtual bool Initialize(int mouseMoveAggregation, int scrollAggregation, MouseCallback mouse,
                          KeyCallback key) = 0;
  virtual void SetPassthrough(bool passthrough) = 0;
  virtual bool IsPassthrough() const = 0;
  virtual void StopGlobalHooksThread() = 0;
  virtual bool StartGlobalHooksThread() = 0;
};
std::unique_ptr<InputDispatchAdaptor> CreateInputDispatchAdaptor(Paneforge& engine);

// The input-filter driver client.
class IQvInputRedirection {
 public:
  virtual ~IQvInputRedirection() = default;
  virtual bool Initialize(int mouseMoveAggregation, int scrollAggregation, KeyCallback key,
                          MouseCallback mouse) = 0;
};
std::shared_ptr<IQvInputRedirection> CreateDriverProxy(Paneforge& engine);

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual bool InjectKey(InjectKeyEvent* event, bool tag) = 0;
  virtual bool InjectMouse(InjectMouseEvent* event) = 0;
  virtual void SetTargetWindowId(std::int32_t id) = 0;
};
// `redirection` is empty when the input driver is not used.
std::unique_ptr<InputInjector> CreateInputInjector(Paneforge& engine, std::int32_t targetWindowId,
                                                   std::uint16_t state,
                                                   std::shared_ptr<IQvInputRedirection> redirection);

// Secure-desktop and foreground-elevation monitors; virtual slots in this order.
class DesktopMonitor {
 public:
  virtual ~DesktopMonitor() = default;
  virtual bool Initialize() = 0;
  virtual void Unused() {}
  virtual bool Finalize() = 0;
};
std::unique_ptr<DesktopMonitor> CreateSecureDesktopMonitor(Paneforge& engine);
std::unique_ptr<DesktopMonitor> CreateForegroundElevationMonitor(Paneforge& engine);

// Per-process-id cache of a checker's answer (1 yes, 0 no, -1 cannot tell), valid 600 s.
// No lock: each owner keeps its own instance and uses it from one thread.
class ProcessAccessCache {
 public:
  using Checker = std::function<int(std::uint32_t selfPid, std::uint32_t pid)>;
  struct Result {
    bool answer;
    bool known;
    bool fresh;
  };
  explicit ProcessAccessCache(Checker checker);
  Result Query(std::uint32_t selfPid, std::uint32_t pid);

 private:
  struct Entry {
    std::uint32_t pid;
    bool answer;
    std::int64_t storedAtSeconds;
  };
  Checker checker_;
  std::vector<Entry> entries_;
  std::size_t sweepCursor_ = 0;
};

// 1: the process must be left alone (higher integrity than the own one), 0: no, -1: cannot tell.
int IsProcessHigherIntegrity(std::uint32_t selfPid, std::uint32_t pid);
std::optional<bool> IsCurrentProcessElevated();

class TouchpadGestureManager {
 public:
  virtual ~TouchpadGestureManager() = default;
  virtual bool Start(GestureCallback onGesture) = 0;
  // Stores the client's C callback and forwards each gesture to it as an interop record.
  virtual bool Start(GestureInteropCallback interop) = 0;
  virtual void Stop() = 0;
};
std::unique_ptr<TouchpadGestureManager> CreateTouchpadGestureManager();

bool SuppressTouchpadGestures();
bool RestoreTouchpadGestures(bool removeBackup);

}  // namespace paneforge
