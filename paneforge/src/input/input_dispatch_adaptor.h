// The road of the user's keyboard and mouse to the client: low-level hooks on the "Global Hooks
// Thread" (the mouse hook swallows real mouse input while the client takes the mouse, the keyboard
// hook every key it forwards) and raw mouse input on the "Input Dispatcher Thread".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "input/input_dispatcher.h"
#include "kernel/components.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/input.h"
#include "w32/window.h"

namespace paneforge {

class EngineHost;

class InputDispatchAdaptor final : public InputDispatchComponent {
 public:
  explicit InputDispatchAdaptor(EngineHost& engine);
  ~InputDispatchAdaptor() override;
  InputDispatchAdaptor(const InputDispatchAdaptor&) = delete;
  InputDispatchAdaptor& operator=(const InputDispatchAdaptor&) = delete;

  bool Initialize(std::int32_t mouseMoveAggregation, std::int32_t scrollAggregation, PFInputCallback mouseCallback,
                  PFInputCallback keyCallback) override;
  bool Initialize(int mouseMoveAggregation, int scrollAggregation, MouseCallback mouse, KeyCallback key);
  void SetPassthrough(bool passthrough) override;
  bool IsPassthrough() const override { return passthrough_.load(); }
  void StopGlobalHooksThread() override;
  bool StartGlobalHooksThread() override;
  void Shutdown() override;
  void Finalize();

  static w32::LRESULT KeyboardHook(int code, w32::WPARAM wParam, w32::LPARAM lParam);
  static w32::LRESULT MouseHook(int code, w32::WPARAM wParam, w32::LPARAM lParam);

 private:
  static w32::LRESULT HooksWndProc(w32::HWND hwnd, w32::UINT msg, w32::WPARAM wParam, w32::LPARAM lParam);
  static w32::LRESULT RawInputWndProc(w32::HWND hwnd, w32::UINT msg, w32::WPARAM wParam, w32::LPARAM lParam);
  void GlobalHooksLoop(w32::HANDLE ready, bool* success);
  void RawInputMessageLoop(w32::HANDLE ready, bool* success);
  bool StartRawInputThread();
  void OnRawInput(w32::LPARAM lParam);
  // Starts `body` on a new thread and waits for its report.
  bool StartWithHandshake(StoppableThread& thread, const char16_t* name, void (InputDispatchAdaptor::*body)(w32::HANDLE, bool*));

  EngineHost& engine_;
  std::unique_ptr<InputDispatcher> dispatcher_;
  std::mutex threadsMutex_;  // starts and stops
  StoppableThread hooksThread_;
  std::atomic<w32::HWND> hooksWindow_{nullptr};
  std::atomic<bool> hooksRunning_{false};
  std::atomic<bool> hooksClassRegistered_{false};
  std::atomic<w32::HHOOK> keyboardHook_{nullptr};
  std::atomic<w32::HHOOK> mouseHook_{nullptr};
  std::vector<std::uint8_t> rawBuffer_;  // raw-input thread only
  StoppableThread rawThread_;
  std::atomic<w32::HWND> rawWindow_{nullptr};
  bool initialized_ = false;
  bool shutDown_ = false;
  std::atomic<bool> threadLetGo_{false};  // a thread of it was let go inside the client's code
  std::atomic<bool> passthrough_{false};
  bool deployKbHandler_ = true;
};

}  // namespace paneforge
