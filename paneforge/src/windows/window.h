// The engine's record of one top-level window or one monitor (a desktop): fixed identity, the
// latest state snapshot, capture session, operation queue, and the refresh that reports changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "capture/capture_session.h"
#include "common/guarded.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/display.h"
#include "w32/types.h"
#include "windows/icon_texture.h"
#include "windows/window_base.h"
#include "windows/window_filters.h"

namespace w32 {
struct ID3D11Device;
}

namespace paneforge {

class WindowManager;
class Window;

// One enumerated item of a window-list pass.
struct HandleListEntry {
  std::uint32_t isDesktop = 0;
  w32::HWND window = nullptr;
  w32::HWND owner = nullptr;
  w32::HMONITOR monitor = nullptr;
  w32::RECT monitorRect{};
};

// A queued action on one window; the drain destroys it after Execute. Execute says whether the
// operation did what it is for; one that failed has logged why.
class WindowOperation {
 public:
  virtual ~WindowOperation() = default;
  [[nodiscard]] virtual bool Execute(Window& window, w32::HDWP& deferHandle) = 0;
};

class WindowOperationQueue {
 public:
  void Push(std::unique_ptr<WindowOperation> op);
  std::unique_ptr<WindowOperation> Pop();
  std::size_t Size();

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<WindowOperation>> ops_;
};

struct WindowIdentity {
  std::uint32_t isDesktop = 0;
  w32::HWND hwnd = nullptr;
  w32::HWND owner = nullptr;
  w32::HMONITOR monitor = nullptr;
  w32::HINSTANCE hInstance = nullptr;
  w32::RECT monitorRect{};
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
  std::u16string className;
  std::u16string processName;
  std::uint32_t isApplicationFrameWindow = 0;
  std::uint32_t isUWP = 0;
};

struct WindowState {
  w32::HMONITOR monitor = nullptr;
  w32::RECT windowRect{};
  w32::RECT clientRect{};
  std::int32_t zOrder = 0;
  std::u16string title;
  bool isFullFrame = false;
  bool isAltTab = false;
  bool isCloaked = false;
  std::uint32_t style = 0;
  std::uint32_t exStyle = 0;
  std::uint32_t showCmd = 0;
  bool isVisible = false;
};

WindowIdentity MakeWindowIdentity(const HandleListEntry& entry);
WindowState MakeWindowState(const WindowIdentity& identity, std::u16string title);
// The monitor's GDI device name; "Desktop" when it cannot be read.
std::u16string GetMonitorDeviceName(w32::HMONITOR monitor);
// Visible, existing windows above hwnd in the z-order.
std::int32_t CountVisibleWindowsAbove(w32::HWND hwnd);

// The counts of one z-order walk, answered by CountVisibleWindowsAbove on the thread that holds
// the scope, so a pass counts in one walk instead of one walk per window. While it lives, each
// monitor's rectangles are read once too.
class ZOrderScope {
 public:
  ZOrderScope();
  ~ZOrderScope();
  ZOrderScope(const ZOrderScope&) = delete;
  ZOrderScope& operator=(const ZOrderScope&) = delete;

  // The scope the calling thread holds, else nullptr.
  static ZOrderScope* Current();
  // Visible windows above `hwnd` in the walk; nullptr when it was not in the walk.
  const std::int32_t* VisibleAbove(w32::HWND hwnd) const;
  // GetMonitorInfoA, once per monitor in the scope.
  bool MonitorInfo(w32::HMONITOR monitor, w32::MONITORINFO& info);

 private:
  std::vector<std::pair<w32::HWND, std::int32_t>> counts_;  // by handle
  std::unordered_map<w32::HMONITOR, std::pair<bool, w32::MONITORINFO>> monitors_;
  const std::pair<const w32::HMONITOR, std::pair<bool, w32::MONITORINFO>>* last_ = nullptr;  // nodes stay put
  ZOrderScope* previous_;
};

class Window : public WindowBase {
 public:
  // Records are made through Create, which lets the record hand out shared references to itself.
  static std::shared_ptr<Window> Create(WindowManager* manager, std::int32_t id, const HandleListEntry& entry);
  Window(WindowManager* manager, std::int32_t id, const HandleListEntry& entry);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::u16string GetTitle() override;
  const std::u16string& GetWindowClass() override { return identity_.className; }
  const std::u16string& GetProcessName() override { return identity_.processName; }
  std::uint32_t GetProcessId() override { return identity_.processId; }
  std::uint32_t GetStyle() override;
  std::uint32_t GetExStyle() override;
  bool IsAltTabWindow() override;
  bool IsDesktop() override { return identity_.isDesktop != 0; }
  bool IsVisible() override;
  std::atomic<std::uint8_t>* FixedListMatches() override { return &fixedListMatches_; }

  void Initialize();
  void Update(bool firstUpdate);

  std::int32_t Id() const { return id_; }
  WindowManager* Manager() const { return manager_; }
  // Fixed at construction.
  const WindowIdentity& Identity() const { return identity_; }
  // Found once by Initialize: -1 and null for a window without a parent record.
  std::int32_t ParentId() const { return parentId_; }
  w32::HWND ParentHwnd() const { return parentHwnd_; }
  bool IsForwardable() const { return forwardable_.load(); }
  // Wholly inside the virtual display at the last update.
  bool IsInVD() const { return inVD_.load(); }
  // The window rectangle of the last update that did not find it minimized.
  w32::RECT LastRect() const { return lastRect_.Get(); }
  bool IsCapturable() const { return capturable_.load(); }
  bool WaitsForUpdate() const { return waitForUpdate_.load(); }
  void SetWaitForUpdate(bool wait) { waitForUpdate_ = wait; }
  // The window-list pass marks each record it enumerates with the pass's number; true when the
  // record was not yet marked in that pass.
  // Only the pass marks, so a load and a store do: an exchange would stall on the record's line.
  bool MarkSeenIn(std::uint64_t pass) {
    if (seenPass_.load(std::memory_order_relaxed) == pass) return false;
    seenPass_.store(pass, std::memory_order_relaxed);
    return true;
  }
  bool SeenIn(std::uint64_t pass) const { return seenPass_.load(std::memory_order_relaxed) == pass; }
  // Asks the cache for what an update reads and locks here, so a pass can load the next records
  // while it updates this one (the locks would otherwise wait for each line in turn).
  void PrefetchForUpdate() const {
    const char* end = reinterpret_cast<const char*>(&session_);
    for (const char* p = reinterpret_cast<const char*>(this); p < end; p += 64) __builtin_prefetch(p, 1);
  }
  // The trace filters' verdict; INVALID (untraced) until they match.
  TraceScope GetTraceScope() const { return traceScope_.load(); }
  bool Traced() const { return GetTraceScope() != TraceScope::INVALID; }
  void SetTraceScope(TraceScope scope) { traceScope_ = scope; }

  w32::HMONITOR GetMonitor();
  w32::RECT GetWindowRect();
  float GetMonitorScalingRatio();
  bool IsCloaked();
  bool IsFullFrame();
  bool IsMinimized();
  bool IsMaximized();
  bool IsUtility();
  bool IsWindowFullyInVirelithDisplay();
  bool IsVirelithDisplay();
  bool IsProcessSuspended();
  void SetMaxSizeLimits(std::uint32_t width, std::uint32_t height);
  bool CreateCapture(w32::ID3D11Device* device);
  void StartCapture(bool detectStall);
  void WaitForStartCapture();
  // Waits for a pending start, finalises the session and leaves the window a null session.
  void StopCapture();
  bool ProcessOperationsQueue(w32::HDWP& deferHandle);
  WindowOperationQueue& Queue() { return queue_; }
  // Queues a new operation of kind Op made from `args`; the next drain runs it. The one way an
  // operation is queued.
  template <class Op, class... Args>
  void Enqueue(Args&&... args) {
    queue_.Push(std::make_unique<Op>(std::forward<Args>(args)...));
  }
  // Queues a CenterWindowVDOperation.
  void MoveToVDCenter();
  // Held by every operation that changes the window's placement or z-order.
  std::mutex& PlacementLock() { return placementLock_; }
  // One maximize at a time: false while another holds the window.
  bool TryBeginMaximize() { return maximizing_.exchange(1) == 0; }
  void EndMaximize() { maximizing_ = 0; }
  bool IsMaximizing() const { return maximizing_.load() != 0; }
  // Set by a focus request that restores the window from minimized, so the restore event leaves
  // the window to it; Take reads and clears it.
  void SetRestoreByFocus(bool value) { restoreByFocus_ = value; }
  bool TakeRestoreByFocus() { return restoreByFocus_.exchange(false); }
  void SetFocusedWindowId();
  bool SetForegroundForInput(bool attachThreadInput);
  bool BringWindowToForeground(w32::HWND target, bool attachThreadInput);
  bool IsInForeground(w32::HWND foreground);
  w32::POINT RelativePointToScreenClampedToVD(const w32::RECT& rect, float x, float y);
  std::int32_t UpdateInDisplay() { return 2; }
  nlohmann::json ToJson();
  // "Window[id](title, process, hwnd=0x…)" with the title in its log form.
  std::string Printable();
  WindowState StateCopy() { return state_.Get(); }
  std::shared_ptr<WindowCaptureSessionBase> Session() { return session_.Get(); }

  template <class... Args>
  void WindowLog(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    vlog::log(level, "[WIN:{}] {}", id_, fmt::format(format, std::forward<Args>(args)...));
  }

  std::shared_ptr<Window> Self() { return self_.lock(); }

  // The icon thread's step: false while the icon's start-up task still runs (try again later).
  bool CaptureIcon();
  const std::shared_ptr<IconTexture>& Icon() const { return icon_; }
  // An uploaded icon waits for the render event's copy.
  void SetIconPending() { iconPending_ = true; }
  bool TakeIconPending() { return iconPending_.exchange(false); }

 private:
  // What one update raises (events and messages), in order; an update raises at most 11.
  struct UpdateNotices {
    std::pair<bool, std::int32_t> items[12];  // (is an event, its kind)
    std::size_t count = 0;
    void Add(bool isEvent, std::int32_t code) { items[count++] = {isEvent, code}; }
  };
  // The update's work under its lock; what it raises goes into `notices`.
  void UpdateSerialised(bool firstUpdate, UpdateNotices& notices);
  // The title an update records, into `title` (its storage reused).
  void TitleWithFallback(std::u16string& title);
  // Whether a window of this show state and rectangle lies wholly on the virtual display.
  bool InVirelithDisplay(std::pair<std::uint32_t, w32::RECT> placement);

  WindowManager* const manager_;
  const std::int32_t id_;
  const WindowIdentity identity_;
  std::weak_ptr<Window> self_;
  std::int32_t parentId_ = -1;
  w32::HWND parentHwnd_ = nullptr;

  Guarded<WindowState> state_;

  std::atomic<std::uint8_t> fixedListMatches_{0};  // the class and process never change
  std::atomic<bool> hasSession_{false};  // session_ is not the null session; written under its lock
  std::atomic<std::uint64_t> seenPass_{0};  // 0: no pass yet

  // Serialises Update; the fields after it are written only under it.
  std::mutex updateLock_;
  std::atomic<bool> inVD_{false};  // also read by other threads
  bool rectChanged_ = false;
  std::atomic<bool> forwardable_{false};  // also read by other threads
  Guarded<w32::RECT> lastRect_;
  std::optional<w32::RECT> lastRectWritten_;  // what lastRect_ holds, read without its lock
  // The title as an update reads it, before it is copied into the state: while a title fits the
  // storage of the one before, an update allocates nothing.
  std::u16string titleRead_;

  Guarded<std::shared_ptr<WindowCaptureSessionBase>> session_;

  // Serialises the start of a capture and the wait for it.
  std::mutex captureLock_;
  StoppableThread startThread_;

  // Serialises the drains of the queue.
  std::mutex operationLock_;
  WindowOperationQueue queue_;

  std::mutex placementLock_;
  std::atomic<std::int32_t> maximizing_{0};
  std::atomic<bool> restoreByFocus_{false};

  std::shared_ptr<IconTexture> icon_;
  std::atomic<bool> iconPending_{false};
  std::atomic<bool> capturable_{true};
  std::atomic<bool> waitForUpdate_{false};
  std::atomic<TraceScope> traceScope_{TraceScope::INVALID};
};

std::ostream& operator<<(std::ostream& os, Window& window);

}  // namespace paneforge
