// The client's layout exports and the virtual display's scale change that holds the layout dump
// back until the desktop has settled.
#include <chrono>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "desktop_state/windows_state_restorer.h"
#include "paneforge/paneforge.h"
#include "plugin/guarded_call.h"
#include "plugin/instance.h"
#include "virelith/support/detached_work.h"

using namespace paneforge;

namespace {

constexpr auto kResumeDumpAfter = std::chrono::nanoseconds(1'500'000'000);

// The layout manager of the engine's window manager, or null.
WindowLayoutComponent* LayoutManagerOf(Paneforge& engine) {
  auto manager = engine.GetWindowManager();
  return manager ? manager->LayoutManager() : nullptr;
}

// Runs `body` with the engine's layout manager; without an engine, window manager or layout
// manager nothing happens.
template <class Body>
void WithLayoutManager(const char* name, Body&& body) {
  GuardedVoidCall(name, [&] {
    EngineRef engine = AcquireEngine();
    if (!engine) return;
    if (auto* layout = LayoutManagerOf(*engine)) body(*layout);
  });
}

bool RunLayoutHelper(const char* name, bool save) {
  return GuardedCall(name, false, [&] {
    vlog::debug("{}", name);
    std::optional<std::u16string> product;
    if (EngineRef engine = AcquireEngine()) product = engine->ProductPath();
    if (!product) {
      vlog::error("{}: virelithPath is not set", name);
      return false;
    }
    const bool ok = WindowsStateRestorer::RunWindowRestore(save, *product, WindowsStateRestorer::LayoutRestoreJsonPath(),
                                                           WindowsStateRestorer::WindowRestoreLogPath());
    if (save) vlog::debug("Save layout {}", ok ? "success" : "failed");
    return ok;
  });
}

// The scale worker: holds the engine for its whole run, so teardown (which cancels and joins it)
// never destroys the engine under it.
void SetVDDpiWorker(std::int32_t percent, bool resumeLayoutDumpAfter, const StopToken& token) {
  try {
    EngineRef engine = AcquireEngine();
    if (!engine) return;
    auto vd = engine->RequireVirtualDisplay();
    const bool ok = vd->SetScale(percent);
    const std::uint32_t now = vd->GetScale();
    vlog::info("PFSetVDDpiAsync: SetScale returned {}, VD DPI is now {}", ok, now);
    if (!resumeLayoutDumpAfter) return;
    if (!token.SleepFor(kResumeDumpAfter)) return;  // the engine is being finalised
    if (auto* layout = LayoutManagerOf(*engine)) layout->SetSuppressDump(false);
  } catch (...) {
    vlog::error("PFSetVDDpiAsync: exception setting DPI to {}", percent);
  }
}

}  // namespace

extern "C" {

PF_API void PFSetVDDpiAsync(int32_t percent, bool resumeLayoutDumpAfter) {
  vlog::info("PFSetVDDpiAsync: {} resumeLayoutDumpAfter={}", percent, resumeLayoutDumpAfter);
  GuardedVoidCall("PFSetVDDpiAsync", EngineTest::Present, [&](Paneforge&) {
    if (!detached::Start("PFSetVDDpiAsync", [percent, resumeLayoutDumpAfter](const StopToken& token) {
          SetVDDpiWorker(percent, resumeLayoutDumpAfter, token);
        }))
      throw std::runtime_error("could not start the DPI worker");
  });
}

PF_API bool PFSaveLayoutState(void) { return RunLayoutHelper("PFSaveLayoutState", true); }

PF_API bool PFSRestoreLayoutState(void) { return RunLayoutHelper("PFSRestoreLayoutState", false); }

PF_API bool PFSavePreVirelithLayout(void) {
  return GuardedCall("PFSavePreVirelithLayout", false, [] {
    vlog::info("PFSavePreVirelithLayout");
    return MakeDesktopStateOf(CurrentComponentFactory())->SavePreVirelithLayout();
  });
}

PF_API void PFStopDumpingVirelithLayout(void) {
  WithLayoutManager("PFStopDumpingVirelithLayout", [](WindowLayoutComponent& layout) {
    vlog::info("PFStopDumpingVirelithLayout");
    layout.StopLayoutDumpThread();
  });
}

PF_API void PFSuppressLayoutDump(bool suppress) {
  WithLayoutManager("PFSuppressLayoutDump", [&](WindowLayoutComponent& layout) {
    vlog::info("PFSuppressLayoutDump: {}", suppress);
    layout.SetSuppressDump(suppress);
  });
}

}  // extern "C"
