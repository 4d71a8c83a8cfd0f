#include "input/input_dispatcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "kernel/client_callback.h"
#include "w32/clock.h"
#include "w32/window.h"

namespace paneforge {

using namespace w32;

namespace {

unsigned ClampedSetting(int value) {
  if (value < 1) {
    vlog::warn("[InputDispatcher] aggregation {} below 1, using 1", value);
    return 1;
  }
  return static_cast<unsigned>(value);
}

// Device deltas are small; a report claiming more saturates instead of overflowing.
std::int32_t SaturatedSum(std::int32_t a, std::int32_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
}

}  // namespace

std::int64_t NowMicrosSince1970() {
  return std::chrono::duration_cast<std::chrono::microseconds>(system_clock::now().time_since_epoch()).count();
}

KeyCallback KeyCallbackOf(PFInputCallback callback) {
  if (!callback) return {};
  auto client = reinterpret_cast<void (*)(AcquiredKeyEvent)>(callback);
  return [client](AcquiredKeyEvent e) { RaiseClientCallback("key", client, e); };
}

MouseCallback MouseCallbackOf(PFInputCallback callback) {
  if (!callback) return {};
  auto client = reinterpret_cast<void (*)(AcquiredMouseEvent)>(callback);
  return [client](AcquiredMouseEvent e) { RaiseClientCallback("mouse", client, e); };
}

nlohmann::json AcquiredKeyEventToJson(const AcquiredKeyEvent& e) {
  return nlohmann::json{{"keyCode", fmt::format("{:#x}", e.keyCode)},
                        {"scanCode", fmt::format("{:#x}", e.scanCode)},
                        {"flags", fmt::format("{:#x}", e.flags)},
                        {"extraInfo", fmt::format("{:#x}", e.extraInfo)},
                        {"down", e.down},
                        {"ctrlPressed", e.ctrlPressed},
                        {"shiftPressed", e.shiftPressed},
                        {"altPressed", e.altPressed},
                        {"winPressed", e.winPressed},
                        {"unitId", e.unitId},
                        {"start_time", e.start_time},
                        {"acquisition_timestamp", e.acquisition_timestamp}};
}

nlohmann::json InjectKeyEventToJson(const InjectKeyEvent& e) {
  const auto& t = e.inputEvent.eventTime;
  return nlohmann::json{
      {"inputEvent",
       {{"action", e.inputEvent.action},
        {"eventTime",
         {{"start_time", t.start_time}, {"acquisition", t.acquisition}, {"spatial_interaction", t.spatial_interaction},
          {"injection", t.injection}}},
        {"targetId", e.inputEvent.targetId}}},
      {"keyCode", fmt::format("{:#x}", e.keyCode)},
      {"origVkCode", fmt::format("{:#x}", e.origVkCode)},
      {"origScanCode", fmt::format("{:#x}", e.origScanCode)},
      {"origFlags", fmt::format("{:#x}", e.origFlags)},
      {"origUnitId", fmt::format("{:#x}", e.origUnitId)}};
}

bool MouseMoveData::Aggregate(AcquiredMouseEvent& event) {
  bool released = false;
  if (event.deltaX != 0 || event.deltaY != 0) {
    totalX = SaturatedSum(totalX, event.deltaX);
    totalY = SaturatedSum(totalY, event.deltaY);
    released = true;
  }
  if (event.message == static_cast<std::int32_t>(WM_MOUSEMOVE)) {
    count += 1;
    released = (count % n) == 0;
  }
  if (released) {
    event.deltaX = totalX;
    event.deltaY = totalY;
    totalX = totalY = 0;
    count = 0;
  }
  return released;
}

float& MouseScrollData::Field(AcquiredMouseEvent& event) const {
  return message == static_cast<std::int32_t>(WM_MOUSEWHEEL) ? event.wheelDelta : event.hWheelDelta;
}

void MouseScrollData::Release(AcquiredMouseEvent& event) {
  Field(event) = total;
  total = 0.0f;
  count = 0;
  lastForwardedUs = event.timestamp;
}

bool MouseScrollData::Aggregate(AcquiredMouseEvent& event) {
  const auto wheel = static_cast<std::int32_t>(WM_MOUSEWHEEL);
  const auto hWheel = static_cast<std::int32_t>(WM_MOUSEHWHEEL);
  if (event.message == message) {
    std::int64_t gap = std::llabs(lastForwardedUs - event.timestamp) / 1000;
    vlog::debug("time diff from last event: {}, minimal: {}", gap, minimalGapMs);
    bool released;
    if (gap >= minimalGapMs) {
      released = true;
    } else {
      count += 1;
      released = (count % n) == 0;
    }
    total += Field(event);
    if (!released) return false;
    Release(event);
    return true;
  }
  if (event.message == wheel || event.message == hWheel) return false;
  if (std::fabs(total) < 0.000001f || message == wheel) return false;
  Release(event);
  return true;
}

InputRateLimiter::InputRateLimiter(int moveAggregation, int scrollAggregation) {
  move_.n = ClampedSetting(moveAggregation);
  wheel_.n = hWheel_.n = ClampedSetting(scrollAggregation);
  wheel_.message = static_cast<std::int32_t>(WM_MOUSEWHEEL);
  hWheel_.message = static_cast<std::int32_t>(WM_MOUSEHWHEEL);
}

bool InputRateLimiter::ShouldForward(AcquiredMouseEvent& event) {
  bool moveReleased = move_.Aggregate(event);
  bool wheelReleased = wheel_.Aggregate(event);
  bool hWheelReleased = hWheel_.Aggregate(event);
  const auto m = event.message;
  bool aggregated = m == static_cast<std::int32_t>(WM_MOUSEMOVE) || m == static_cast<std::int32_t>(WM_MOUSEWHEEL) ||
                    m == static_cast<std::int32_t>(WM_MOUSEHWHEEL);
  if (!(moveReleased || wheelReleased || hWheelReleased || !aggregated)) return false;
  // What an aggregator still holds must not leave with this event as well.
  if (!moveReleased) event.deltaX = event.deltaY = 0;
  if (!wheelReleased) event.wheelDelta = 0.0f;
  if (!hWheelReleased) event.hWheelDelta = 0.0f;
  return true;
}

InputDispatcher::~InputDispatcher() { vlog::info("InputDispatcher::Finalize() entered"); }

bool InputDispatcher::Initialize(int moveAggregation, int scrollAggregation, KeyCallback key, MouseCallback mouse) {
  if (initialized_) {
    vlog::error("InputDispatcher already initialized");
    return false;
  }
  limiter_ = std::make_unique<InputRateLimiter>(moveAggregation, scrollAggregation);
  key_ = std::move(key);
  mouse_ = std::move(mouse);
  initialized_ = true;
  return true;
}

bool InputDispatcher::OnKeyEvent(const KBDLLHOOKSTRUCT& event, bool down) {
  std::int64_t start = NowMicrosSince1970();
  if (!key_) return false;
  switch (event.vkCode) {
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL:
      modifiers_.ctrl = down;
      break;
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT:
      modifiers_.shift = down;
      break;
    case VK_MENU: case VK_LMENU: case VK_RMENU:
      modifiers_.alt = down;
      break;
    case VK_LWIN: case VK_RWIN:
      modifiers_.win = down;
      break;
    default:
      break;
  }
  AcquiredKeyEvent out{};
  out.start_time = start;
  out.keyCode = event.vkCode;
  out.scanCode = event.scanCode;
  out.flags = event.flags;
  out.extraInfo = event.dwExtraInfo;
  out.unitId = 0;
  out.down = down;
  out.ctrlPressed = modifiers_.ctrl;
  out.shiftPressed = modifiers_.shift;
  out.altPressed = modifiers_.alt;
  out.winPressed = modifiers_.win;
  out.acquisition_timestamp = NowMicrosSince1970();
  key_(out);
  return true;
}

bool InputDispatcher::OnMouseEvent(const RAWMOUSE& mouse) {
  AcquiredMouseEvent e{};
  e.timestamp = NowMicrosSince1970();
  e.reserved = 0;
  const USHORT flags = mouse.usButtonFlags;
  const float notches = static_cast<float>(static_cast<std::int16_t>(mouse.usButtonData)) / 120.0f;
  struct Row {
    USHORT flag;
    UINT message;
  };
  static constexpr Row kButtons[] = {{RI_MOUSE_LEFT_BUTTON_DOWN, WM_LBUTTONDOWN}, {RI_MOUSE_LEFT_BUTTON_UP, WM_LBUTTONUP},
                                     {RI_MOUSE_RIGHT_BUTTON_DOWN, WM_RBUTTONDOWN}, {RI_MOUSE_RIGHT_BUTTON_UP, WM_RBUTTONUP},
                                     {RI_MOUSE_MIDDLE_BUTTON_DOWN, WM_MBUTTONDOWN}, {RI_MOUSE_MIDDLE_BUTTON_UP, WM_MBUTTONUP},
                                     {RI_MOUSE_BUTTON_4_DOWN, WM_XBUTTONDOWN}, {RI_MOUSE_BUTTON_4_UP, WM_XBUTTONUP}};
  if (flags & RI_MOUSE_WHEEL) {
    e.message = static_cast<std::int32_t>(WM_MOUSEWHEEL);
    e.wheelDelta = notches;
    vlog::debug("Mouse wheel: {}", e.wheelDelta);
  } else if (flags & RI_MOUSE_HWHEEL) {
    e.message = static_cast<std::int32_t>(WM_MOUSEHWHEEL);
    e.hWheelDelta = notches;
    vlog::debug("Mouse horizontal wheel: {}", e.hWheelDelta);
  } else {
    e.message = static_cast<std::int32_t>(WM_MOUSEMOVE);
    for (const auto& row : kButtons) {
      if (flags & row.flag) {
        e.message = static_cast<std::int32_t>(row.message);
        break;
      }
    }
  }
  if (e.message == static_cast<std::int32_t>(WM_MOUSEMOVE)) {
    CURSORINFO info{};
    info.cbSize = sizeof info;
    if (GetCursorInfo(&info) && !(info.flags & CURSOR_SHOWING)) {
      vlog::info("Cursor is hidden, sending mouse move to show it");
      mouse_event(MOUSEEVENTF_MOVE, 1, 0, 0, kInjectedInputMarker);
    }
  }
  // An absolute packet (touch screen, remote desktop) is a position, not motion.
  if (!(mouse.usFlags & MOUSE_MOVE_ABSOLUTE)) {
    e.deltaX = mouse.lLastX;
    e.deltaY = mouse.lLastY;
  }
  if (!mouse_) return false;
  if (limiter_ && !limiter_->ShouldForward(e)) return true;
  mouse_(e);
  return true;
}

void DispatchRawInputPacket(const std::uint8_t* data, std::size_t size, InputDispatcher& dispatcher) {
  if (!data || size < sizeof(RAWINPUTHEADER) + sizeof(RAWMOUSE)) return;
  RAWINPUTHEADER header;
  std::memcpy(&header, data, sizeof header);
  if (header.dwType != RIM_TYPEMOUSE) return;
  RAWMOUSE mouse;
  std::memcpy(&mouse, data + offsetof(RAWINPUT, data), sizeof mouse);
  if (mouse.ulExtraInformation == kInjectedInputMarker) return;
  dispatcher.OnMouseEvent(mouse);
}

}  // namespace paneforge
