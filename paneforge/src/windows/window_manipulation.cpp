#include "windows/window_manipulation.h"

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "displays/topology.h"
#include "kernel/message_manager.h"
#include "w32/display.h"
#include "w32/process.h"
#include "w32/window.h"
#include "windows/window.h"
#include "windows/window_manager.h"
#include "windows/window_operations.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr WindowEvent kSubscriptions[] = {
    WindowEvent::WindowAdded,           WindowEvent::WindowInVDChanged,       WindowEvent::WindowIsVirelithDisplayChanged,
    WindowEvent::WindowShowStateChanged, WindowEvent::DesktopAppWindowRemoved, WindowEvent::WindowsUpdated,
};

WindowManipulationManager* Self(void* owner) { return static_cast<WindowManipulationManager*>(owner); }

// Windows has no call that drops a batch: a DeferWindowPos that fails frees the batch with every
// move it holds, none applied. A null window always fails.
void DropBatch(HDWP batch) {
  DeferWindowPos(batch, nullptr, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool Inside(const RECT& r, const RECT& d) {
  return !(r.left < d.left || r.top < d.top || r.right > d.right || r.bottom > d.bottom);
}

}  // namespace

WindowManipulationManager::WindowManipulationManager(WindowManager* manager) : manager_(manager) {}

WindowManipulationManager::~WindowManipulationManager() { Finalize(); }

void WindowManipulationManager::Initialize() {
  vlog::info("Initializing WindowManipulationManager");
  ownProcessId_ = GetCurrentProcessId();
  auto& m = *manager_;
  m.Event(WindowEvent::WindowAdded).Subscribe(this, [](void* o, const EventArgument& a) { Self(o)->OnWindowAdded(a.window); });
  m.Event(WindowEvent::WindowInVDChanged).Subscribe(this, [](void* o, const EventArgument& a) {
    Self(o)->OnWindowInVDStateChanged(a.window);
  });
  m.Event(WindowEvent::WindowIsVirelithDisplayChanged).Subscribe(this, [](void* o, const EventArgument& a) {
    Self(o)->OnWindowVLStateChanged(a.window);
  });
  m.Event(WindowEvent::WindowShowStateChanged).Subscribe(this, [](void* o, const EventArgument& a) {
    Self(o)->OnWindowRestored(a.window);
  });
  m.Event(WindowEvent::DesktopAppWindowRemoved).Subscribe(this, [](void* o, const EventArgument& a) {
    Self(o)->OnDesktopAppRemoved(a.value);
  });
  m.Event(WindowEvent::WindowsUpdated).Subscribe(this, [](void* o, const EventArgument& a) {
    Self(o)->OnWindowsUpdated(a.value);
  });
  subscribed_ = true;
  vlog::info("Initializing WindowManipulationManager done");
}

bool WindowManipulationManager::Finalize() {
  if (!subscribed_ && !thread_.IsRunning()) return true;
  vlog::info("Finalizing WindowManipulationManager");
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  wakeSignal_.notify_all();
  const bool joined = thread_.StopOrLetGo();
  // A pass let go still holds its batch and ends it itself.
  if (joined && batch_) {
    EndDeferWindowPos(batch_);
    batch_ = nullptr;
  }
  if (subscribed_) {
    for (WindowEvent e : kSubscriptions) manager_->Event(e).Unsubscribe(this);
    subscribed_ = false;
  }
  return joined;
}

void WindowManipulationManager::OnWindowsUpdated(std::int32_t passCount) {
  if (!thread_.IsRunning() && passCount > 2) {
    vlog::info("Starting manipulation thread loop after enumeration iteration done.");
    StartManipulationThreadLoop();
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    wake_ = true;
  }
  wakeSignal_.notify_one();
}

void WindowManipulationManager::StartManipulationThreadLoop() {
  vlog::info("Starting Window Manipulation Thread Loop");
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = false;
  }
  thread_.Start([this] { RunOnce(); }, 50'000);
}

void WindowManipulationManager::RunOnce() {
  {
    std::unique_lock<std::mutex> lk(lock_);
    // Re-armed every 100 ms, so a stop is seen within that time even without a signal.
    while (!wake_ && thread_.IsRunning() && !stopping_)
      wakeSignal_.wait_for(lk, std::chrono::milliseconds(100), [&] { return wake_ || stopping_; });
    wake_ = false;
    if (!thread_.IsRunning() || stopping_) return;
  }
  try {
    ManipulationPass();
  } catch (const std::exception& e) {
    vlog::error("WindowManipulationManager loop caught an exception: {}", e.what());
  } catch (...) {
    vlog::error("WindowManipulationManager loop caught a throwable");
  }
}

void WindowManipulationManager::ManipulationPass() {
  std::uint32_t pass = ++passCount_;
  if (moveAllPending_.load()) {
    MoveAllWindowsToCenterIfNeeded();
    moveAllPending_ = false;
  }
  batch_ = BeginDeferWindowPos(0);
  try {
    manager_->ForEachWindowCopy([this](const std::shared_ptr<Window>& w) { StepWindow(w); });
  } catch (...) {
    // The pass is abandoned where it stands: its batch ends without moving anything.
    if (batch_) DropBatch(batch_);
    batch_ = nullptr;
    vlog::warn("Manipulation pass {} abandoned, its batch dropped unapplied", pass);
    throw;
  }
  // A failed DeferWindowPos freed the batch and left no handle to end.
  if (batch_) EndDeferWindowPos(batch_);
  batch_ = nullptr;
  if (!centredReported_) {
    manager_->Host().Send(MakeMessage(MessageKind::WindowsMovedToCenter, -1, 0));
    centredReported_ = true;
  }
  manager_->Event(WindowEvent::ManipulationPassDone).Fire(EventArgument{nullptr, static_cast<std::int32_t>(pass)});
}

bool WindowManipulationManager::Touchable(Window& w) {
  return !w.IsDesktop() && w.GetProcessId() != ownProcessId_;
}

void WindowManipulationManager::StepWindow(const std::shared_ptr<Window>& w) {
  if (w->Queue().Size() > 0) {
    w->ProcessOperationsQueue(batch_);
    return;
  }
  if (!Touchable(*w) || !w->IsCapturable() || w->IsUtility()) return;
  if (w->IsInVD() && w->IsMaximized() && !w->IsFullFrame()) {
    vlog::info("[WIN:{}] Window is maximized, restoring...", w->Id());
    w->Enqueue<VirelithMaximizeOperation>();
  }
  w->ProcessOperationsQueue(batch_);
}

void WindowManipulationManager::MoveAllWindowsToCenterIfNeeded() {
  vlog::info("WindowManipulationManager::MoveAllWindowsToCenterIfNeeded");
  manager_->ForEachWindowCopy([this](const std::shared_ptr<Window>& w) { MoveToVDCenterIfNeeded(w); });
}

void WindowManipulationManager::MoveToVDCenterIfNeeded(const std::shared_ptr<Window>& w) {
  if (!w) return;
  vlog::info("WindowManipulationManager::MoveToVDCenterIfNeeded for window {}", w->Id());
  if (!Touchable(*w) || !w->IsForwardable() || w->IsInVD()) return;
  if (GetPropA(w->Identity().hwnd, "DesktopAppSpecialPosition")) {
    vlog::info("Moving VL window {} to a special position at the bottom of the VD", w->Id());
    w->Enqueue<MoveToVDBottomOperation>();
  } else {
    vlog::info("Moving VL window {} to center of VD", w->Id());
    w->MoveToVDCenter();
  }
}

void WindowManipulationManager::OnWindowAdded(const std::shared_ptr<Window>& w) {
  if (!thread_.IsRunning() || !w) return;
  vlog::info("WindowManipulationManager::OnWindowAdded for window {}", w->Id());
}

void WindowManipulationManager::OnWindowInVDStateChanged(const std::shared_ptr<Window>& w) {
  if (!thread_.IsRunning() || !w) return;
  vlog::info("WindowManipulationManager::OnWindowInVDStateChanged for window {}", w->Id());
}

void WindowManipulationManager::OnWindowVLStateChanged(const std::shared_ptr<Window>& w) {
  if (!thread_.IsRunning() || !w) return;
  vlog::info("WindowManipulationManager::OnWindowVLStateChanged for window {}", w->Id());
  MoveToVDCenterIfNeeded(w);
}

void WindowManipulationManager::OnWindowRestored(const std::shared_ptr<Window>& w) {
  if (!thread_.IsRunning() || !w) return;
  vlog::info("WindowManipulationManager::OnWindowRestored for window {}", w->Id());
  if (w->TakeRestoreByFocus()) {
    vlog::info("OnWindowRestored: skipping centering for window {} (FocusOperation handling restore)", w->Id());
    return;
  }
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!GetWindowPlacement(w->Identity().hwnd, &wp)) return;
  if (!Inside(wp.rcNormalPosition, manager_->Host().VirtualDisplay().monitorRect)) w->MoveToVDCenter();
}

void WindowManipulationManager::OnDesktopAppRemoved(std::int32_t id) {
  vlog::info("WindowManipulationManager::OnDesktopAppRemoved for window {}", id);
  moveAllPending_ = true;
}

// --- Click-to-Do overlay ------------------------------------------------------------------------

ClickToDoOverlayHandler::ClickToDoOverlayHandler(WindowManager* manager) : manager_(manager) {
  manager_->Event(WindowEvent::WindowCreated).Subscribe(this, [](void* o, const EventArgument& a) {
    static_cast<ClickToDoOverlayHandler*>(o)->Handle(a.window, true);
  });
  manager_->Event(WindowEvent::WindowPropertiesChanged).Subscribe(this, [](void* o, const EventArgument& a) {
    static_cast<ClickToDoOverlayHandler*>(o)->Handle(a.window, false);
  });
}

ClickToDoOverlayHandler::~ClickToDoOverlayHandler() {
  manager_->Event(WindowEvent::WindowCreated).Unsubscribe(this);
  manager_->Event(WindowEvent::WindowPropertiesChanged).Unsubscribe(this);
}

void ClickToDoOverlayHandler::Handle(const std::shared_ptr<Window>& w, bool verbose) {
  if (!w || w->GetProcessName().find(u"ClickToDo.exe") == std::u16string::npos) return;
  HWND hwnd = w->Identity().hwnd;
  HMONITOR windowMonitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONULL);
  if (!windowMonitor) {
    if (verbose) vlog::warn("[ClickToDoOverlayHandler] No monitor found for CTD hwnd={}, skipping", fmt::ptr(hwnd));
    return;
  }
  HMONITOR glasses = nullptr;
  RECT glassesRect{};
  if (GetVidorMonitorRect(glassesRect)) glasses = MonitorFromRect(&glassesRect, MONITOR_DEFAULTTONULL);
  HMONITOR vd = nullptr;
  vlog::info("GetQuorvaneVDMonitorRect");
  MonitorDescriptor vdMonitor = FindVirtualDisplayMonitor();
  if (!vdMonitor.gdiDeviceName.empty())
    vd = MonitorFromRect(&vdMonitor.monitorInfo.rcMonitor, MONITOR_DEFAULTTONULL);
  else
    vlog::info("couldn't find the monitor");
  if (verbose)
    vlog::info("[ClickToDoOverlayHandler] CTD hwnd={}: windowMonitor={}, glassesMonitor={}, vdMonitor={}",
                 fmt::ptr(hwnd), fmt::ptr(windowMonitor), fmt::ptr(glasses), fmt::ptr(vd));
  if (vd && windowMonitor == vd) {
    if (verbose) vlog::info("[ClickToDoOverlayHandler] Keeping CTD overlay on VD (hwnd={})", fmt::ptr(hwnd));
  } else if (glasses && windowMonitor == glasses) {
    vlog::info("[ClickToDoOverlayHandler] Hiding CTD overlay on glasses (hwnd={})", fmt::ptr(hwnd));
    ShowWindow(hwnd, SW_HIDE);
  } else if (verbose) {
    vlog::info("[ClickToDoOverlayHandler] Keeping CTD overlay on laptop (hwnd={})", fmt::ptr(hwnd));
  }
}

}  // namespace paneforge
