// What the engine uses of input redirection and gestures: the records handed to and from
// the client, the injected-input marker, and the components the engine creates and calls.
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

// ---- The input-filter driver's protocol (\\.\QvInputFlt), agreed with the driver ----

// Unit id of the records the engine injects through the driver.
inline constexpr std::uint16_t InjectedUnitId = 0x5156;
// The u32 at offset 28 of a valid sentinel record.
inline constexpr std::uint32_t SentinelTag = 0x544E5351;

inline constexpr std::uint32_t kDriverGetVersion = 0x6653A000;
inline constexpr std::uint32_t kDriverStartRedirection = 0x6653A004;
inline constexpr std::uint32_t kDriverEndRedirection = 0x6653A008;
inline constexpr std::uint32_t kDriverSetRedirectionFlags = 0x6653A00C;
inline constexpr std::uint32_t kDriverStopRedirection = 0x6653A010;
inline constexpr std::uint32_t kDriverInjectRecord = 0x6653A01C;

inline constexpr std::uint64_t kRecordTypeMask = 0x7;
inline constexpr std::uint64_t kRecordKeyboard = 1;
inline constexpr std::uint64_t kRecordMouse = 2;
inline constexpr std::uint64_t kRecordSentinel = 4;
inline constexpr std::uint64_t kRecordConsumed = 1ull << 62;
inline constexpr std::uint64_t kRecordDone = 1ull << 63;
inline constexpr std::uint64_t kRecordKeptBits = (1ull << 62) - 1;  // bits 0-61

// KEYBOARD_INPUT_DATA.
struct RedirectionKeyboard {
  std::uint16_t UnitId;
  std::uint16_t MakeCode;
  std::uint16_t Flags;  // KEY_BREAK, KEY_E0, KEY_E1
  std::uint16_t Reserved;
  std::uint32_t ExtraInformation;
};
static_assert(sizeof(RedirectionKeyboard) == 12);

// MOUSE_INPUT_DATA.
struct RedirectionMouse {
  std::uint16_t UnitId;
  std::uint16_t Flags;  // MOUSE_MOVE_ABSOLUTE 1, MOUSE_VIRTUAL_DESKTOP 2, MOUSE_MOVE_NOCOALESCE 8
  std::uint16_t ButtonFlags;
  std::uint16_t ButtonData;
  std::uint32_t RawButtons;
  std::int32_t LastX;
  std::int32_t LastY;
  std::uint32_t ExtraInformation;
};
static_assert(sizeof(RedirectionMouse) == 24);

// One slot of the shared queue, and the inject request.
struct RedirectionRecord {
  std::uint64_t id;
  std::uint64_t status;  // bits 0-2 type, 62 consumed, 63 done
  std::uint8_t unused[8];
  union {
    RedirectionKeyboard keyboard;
    RedirectionMouse mouse;
    std::uint8_t bytes[264];
  } payload;
};
static_assert(sizeof(RedirectionRecord) == 288);
static_assert(offsetof(RedirectionRecord, status) == 8);
static_assert(offsetof(RedirectionRecord, payload) == 24);
static_assert(offsetof(RedirectionRecord, payload.keyboard.MakeCode) == 26);
static_assert(offsetof(RedirectionRecord, payload.keyboard.Flags) == 28);
static_assert(offsetof(RedirectionRecord, payload.keyboard.ExtraInformation) == 32);
static_assert(offsetof(RedirectionRecord, payload.mouse.ButtonFlags) == 28);
static_assert(offsetof(RedirectionRecord, payload.mouse.LastX) == 36);
static_assert(offsetof(RedirectionRecord, payload.mouse.ExtraInformation) == 44);

struct RedirectionStartRequest {
  std::uint64_t magic;  // 0x100000
  std::uint64_t wakeEvent;
  std::uint64_t timeoutEvent;
};
static_assert(sizeof(RedirectionStartRequest) == 24);
inline constexpr std::uint64_t kRedirectionStartMagic = 0x100000;

struct RedirectionStartReply {
  std::uint64_t queueAddress;
  std::uint64_t queueSize;  // bytes; the low 32 bits count
  std::uint64_t completionEvent;
};
static_assert(sizeof(RedirectionStartReply) == 24);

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

class TouchpadGestureManager {
 public:
  virtual ~TouchpadGestureManager() = default;
  virtual bool Start(GestureCallback onGesture) = 0;
  // Stores the client's C callback and forwards each gesture to it as an interop record.
  virtual bool Start(GestureInteropCallback interop) = 0;
  virtual void Stop() = 0;
};
std::unique_ptr<TouchpadGestureManager> CreateTouchpadGestureManager();

}  // namespace paneforge
