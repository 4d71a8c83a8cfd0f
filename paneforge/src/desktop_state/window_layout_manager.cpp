#include "desktop_state/window_layout_manager.h"

#include <chrono>
#include <system_error>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "desktop_state/windows_state_restorer.h"
#include "kernel/platform_calls.h"
#include "w32/clock.h"

namespace paneforge {

std::unique_ptr<WindowLayoutComponent> MakeWindowLayoutManager(WindowManagerComponent* owner) {
  return std::make_unique<WindowLayoutManager>(owner);
}

WindowLayoutManager::WindowLayoutManager(WindowManagerComponent* owner) : owner_(owner) {}

WindowLayoutManager::~WindowLayoutManager() {
  try {
    Unsubscribe();
    StopLayoutDumpThread();
  } catch (const std::exception& e) {
    vlog::error("WindowLayoutManager teardown failed: {}", e.what());
  } catch (...) {
    vlog::error("WindowLayoutManager teardown failed");
  }
}

void WindowLayoutManager::Initialize(bool verifyLayout) {
  verifyLayout_ = verifyLayout;
  if (!owner_) return;
  owner_->Event(WindowEvent::WindowsUpdated).Subscribe(this, [this](void* o, const EventArgument& a) {
    OnEnumerationIterationDone(o, a.value);
  });
  owner_->Event(WindowEvent::ManipulationPassDone).Subscribe(this, [this](void* o, const EventArgument& a) {
    OnManipulationIterationDone(o, a.value);
  });
}

void WindowLayoutManager::Unsubscribe() {
  if (!owner_) return;
  // Each slot's lock waits for a delivery in progress on another thread.
  owner_->Event(WindowEvent::WindowsUpdated).Unsubscribe(this);
  owner_->Event(WindowEvent::ManipulationPassDone).Unsubscribe(this);
}

void WindowLayoutManager::OnEnumerationIterationDone(void*, std::int32_t pass) {
  vlog::info("WindowLayoutManager::OnEnumerationIterationDone iteration {}", pass);
  if (pass == 0 || pass == 1 || restored_.load()) return;
  vlog::info("WindowLayoutManager::OnEnumerationIterationDone restoring Virelith layout");
  WindowsStateRestorer::RestoreVirelithLayout(owner_, verifyLayout_);
  vlog::info("WindowLayoutManager::OnEnumerationIterationDone sending WindowLayoutDone");
  if (owner_) owner_->Event(WindowEvent::WindowLayoutDone).Fire(EventArgument{nullptr, 0, true});
  restored_ = true;
  if (owner_) owner_->Event(WindowEvent::WindowsUpdated).Unsubscribe(this);
  if (verifyLayout_) {
    w32::this_thread::sleep_for(std::chrono::seconds(1));
    if (!WindowsStateRestorer::VerifyVirelithLayout())
      vlog::info("WindowLayoutManager::OnEnumerationIterationDone verifying Virelith layout FAILED.");
  }
}

void WindowLayoutManager::OnManipulationIterationDone(void*, std::int32_t pass) {
  vlog::info("WindowLayoutManager::OnManipulationIterationDone iteration {}", pass);
  {
    std::lock_guard<std::mutex> g(threadMutex_);
    if (dumpThread_.Running()) return;
  }
  StartPeriodicLayoutDump();
  if (owner_) owner_->Event(WindowEvent::ManipulationPassDone).Unsubscribe(this);
}

void WindowLayoutManager::StartPeriodicLayoutDump() {
  std::lock_guard<std::mutex> g(threadMutex_);
  if (dumpThread_.Running()) return;
  vlog::info("WindowLayoutManager::StartPeriodicLayoutDump");
  stopDump_ = false;
  dumpThread_ = StoppableThread([this] { DumpLayoutLoop(); });  // std::system_error when it cannot start
}

void WindowLayoutManager::StopLayoutDumpThread() {
  stopDump_ = true;  // before the line, so whoever reads it knows the loop will stop at its next wake
  vlog::info("WindowLayoutManager::StopLayoutDumpThread");
  StoppableThread thread;
  {
    std::lock_guard<std::mutex> g(threadMutex_);
    if (dumpThread_.IsCurrentThread())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread = std::move(dumpThread_);
  }
  thread.Join();
  vlog::info("WindowLayoutManager::StopLayoutDumpThread done");
}

bool WindowLayoutManager::DumpThreadRunning() {
  std::lock_guard<std::mutex> g(threadMutex_);
  return dumpThread_.Running();
}

void WindowLayoutManager::DumpLayoutLoop() {
  os::NameThisThread(u"Paneforge - Layout Dump Thread");
  while (!stopDump_.load()) {
    const auto start = w32::steady_clock::now();
    for (int slice = 1; slice <= 50 && !stopDump_.load(); ++slice)
      w32::this_thread::sleep_until(start + std::chrono::milliseconds(100) * slice);
    if (suppressDump_.load()) continue;
    try {
      vlog::info("DumpVirelithLayoutToJsonFile. Getting current layout...");
      WindowsStateRestorer::DumpLayoutToJsonFile(WindowsStateRestorer::GetVirelithLayoutFilePath(),
                                                 WindowsStateRestorer::GetCurrentLayout(true, nullptr));
    } catch (const std::exception& e) {
      vlog::error("DumpVirelithLayoutToJsonFile failed: {}", e.what());
    } catch (...) {
      vlog::error("DumpVirelithLayoutToJsonFile failed");
    }
  }
}

}  // namespace paneforge
