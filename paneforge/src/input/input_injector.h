// Carries out what the client wants Windows to receive: brings the target window forward, turns a key
// event or a mouse event relative to the target into input, and injects it with SendInput or through
// the input-filter driver. Never while the secure desktop is up or when the window that takes the
// input belongs to an elevated process, both asked at the call: the target once brought forward,
// or for a desktop the top-level window under the point (the desktop itself where there is none).
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/components.h"
#include "paneforge/contracts/input.h"
#include "w32/input.h"
#include "windows/process_access.h"

namespace paneforge {

class EngineHost;
class DriverProxy;

class InputInjector final : public InputInjectorComponent {
 public:
  // `driver` is empty when the input driver is not used.
  InputInjector(EngineHost& engine, std::shared_ptr<DriverProxy> driver);

  bool InjectKey(InjectKeyEvent* event, bool mark) override;
  bool InjectMouse(InjectMouseEvent* event) override;
  void SetTargetWindowId(std::int32_t id) override { keyTarget_ = id; }
  std::int32_t TargetWindowId() const { return keyTarget_; }

  static w32::INPUT KeyInputFromHookData(w32::DWORD vk, w32::DWORD scan, w32::DWORD flags, w32::DWORD time,
                                         w32::ULONG_PTR extraInfo);
  static bool SendInputs(w32::UINT count, w32::INPUT* inputs);
  static bool IsButtonAction(std::int32_t action);

 private:
  bool SecureDesktopUp();
  // Refused when the process of the window that takes the input is elevated.
  bool TargetRefused(w32::HWND target);
  bool Refused(bool elevated);
  bool ProcessIsElevated(w32::HWND window);
  bool ProcessIsElevated(w32::DWORD processId);
  // The key target's window (null when there is none), brought forward.
  w32::HWND FocusKeyTarget(std::int32_t targetId);
  bool MoveMouseAbsolute(const InjectMouseEvent& event, w32::POINT point);

  EngineHost& engine_;
  std::int32_t keyTarget_ = -1;
  bool frameDrag_ = false;
  bool cursorInDesktopApp_ = false;
  std::shared_ptr<DriverProxy> driver_;
  ProcessAccessCache elevation_{GetProcessIntegrityLevel};
};

}  // namespace paneforge
