// The live model of the desktop: one Window per visible top-level window of a process the engine
// may touch and one per monitor, refreshed by the 50 ms window-list thread, with its events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/components.h"
#include "kernel/engine_host.h"
#include "paneforge/paneforge.h"
#include "virelith/support/periodic_thread.h"
#include "windows/icon_threads.h"
#include "windows/process_access.h"
#include "windows/window.h"
#include "windows/window_filters.h"

namespace paneforge {

class Paneforge;
class WindowManipulationManager;
class ClickToDoOverlayHandler;
class WindowArranger;

// What the window manager needs of the engine around it.
struct VirtualDisplayInfo {
  w32::RECT monitorRect{};
  bool configured = false;
  std::int32_t frequency = 60;
};

class WindowManagerHost {
 public:
  virtual ~WindowManagerHost() = default;
  // Throw std::runtime_error("MessageManager is uninitialized") without a channel.
  virtual void Send(const Message& message) = 0;
  // Throws std::runtime_error("VirelithDisplay is uninitialized") without a virtual display.
  virtual VirtualDisplayInfo VirtualDisplay() = 0;
  virtual nlohmann::json EngineJson() = 0;
  // False when the engine has no input injector.
  virtual bool SetFocusedWindowId(std::int32_t id) = 0;
};

// The host over the engine object.
std::unique_ptr<WindowManagerHost> MakeEngineHost(EngineHost& engine);

class WindowManager : public WindowManagerComponent {
 public:
  WindowManager(std::unique_ptr<WindowManagerHost> host, bool monitorUnityWindowClass);
  ~WindowManager() override;

  void Initialize(const std::u16string& dataFolder, bool includeOwnProcessWindows, bool verifyLayout,
                  bool noInputDriver) override;
  void Finalize() override;
  // What Finalize frees once no thread of the manager runs any more.
  void FreeParts();
  // Refused once Finalize has begun.
  void StartWindowHandleListThread() override;
  // The render event's icon step: copies every uploaded icon into its client texture.
  void CopyUploadedIcons() override;
  // The icon exports' paths: a request onto the icon-capture queue (unchecked), and the client's
  // texture for a known window onto the upload queue.
  void RequestCaptureIcon(std::int32_t id) override;
  bool SetWindowIconTexture(std::int32_t id, w32::ID3D11Texture2D* texture);
  CaptureManager* Captures() { return captureManager_.get(); }
  UploadManager* Uploads() { return uploadManager_.get(); }
  nlohmann::json WindowsToJson() override;

  // One window-list pass.
  void RunPass();
  void UpdateWindowHandleList();
  void UpdateWindows();

  std::shared_ptr<Window> GetWindow(std::int32_t id) override;
  std::shared_ptr<Window> GetWindowByHwnd(w32::HWND hwnd);
  std::shared_ptr<Window> GetWindowFromPoint(w32::POINT point) override;
  std::shared_ptr<Window> FindParentWindow(Window& window);
  std::shared_ptr<Window> GetRealDesktop() override;
  std::shared_ptr<Window> GetVirelithDisplayDesktop() override;
  std::shared_ptr<Window> GetPrimaryDesktop() override;
  std::shared_ptr<Window> WindowUnderCursor() override;
  void ForEachWindow(const std::function<void(const std::shared_ptr<Window>&)>& fn) override;
  void ForEachWindowCopy(const std::function<void(const std::shared_ptr<Window>&)>& fn);

  static bool SetForegroundAsTopMost(w32::HWND hwnd);
  static bool ClearForegroundAsTopMost();
  static std::recursive_mutex& TopMostLock();
  static void ForceCloseWindow(w32::HWND hwnd);
  // Arranges the forwardable windows on the virtual display without overlaps; the flag takes the
  // records' cached rectangles instead of the live ones.
  void SpreadWindows(bool useCachedRects) override;

  WindowManagerHost& Host() { return *host_; }
  std::int32_t DesktopAppWindowId() const override { return desktopAppId_.load(); }
  std::int32_t PassCount() const { return passCount_.load(); }
  bool InitialEnumerationSent() const { return sentInitEnumerationDone_; }
  TraceFilters* Filters() { return traceFilters_.get(); }
  // Made by Initialize; null before it.
  WindowManipulationManager& Manipulation() { return *manipulation_; }
  // The session-layout restore and dump (PFStopDumpingVirelithLayout, PFSuppressLayoutDump); null
  // before Initialize and after Finalize.
  WindowLayoutComponent* LayoutManager() override { return layoutManager_.get(); }

  // The process-wide idle count (passes that added no capturable window).
  static std::atomic<std::int32_t>& IdleCount();

 private:
  std::shared_ptr<Window> MakeWindow(const HandleListEntry& entry);
  std::shared_ptr<Window> AddWindow(const HandleListEntry& entry);
  void MonitorUnityWindows();

  std::unique_ptr<WindowManagerHost> host_;
  bool monitorUnityWindowClass_ = false;
  std::unique_ptr<TraceFilters> traceFilters_;
  std::unique_ptr<WindowManipulationManager> manipulation_;
  std::unique_ptr<ClickToDoOverlayHandler> clickToDo_;
  std::unique_ptr<WindowArranger> arranger_;
  std::unique_ptr<WindowLayoutComponent> layoutManager_;
  std::atomic<std::int32_t> passCount_{0};
  std::unordered_map<std::int32_t, std::shared_ptr<Window>> windows_;
  // Handle and monitor indexes of the map, so a pass's look-ups stay linear.
  std::unordered_map<w32::HWND, std::shared_ptr<Window>> byHwnd_;
  // byHwnd_'s records sorted by handle, rebuilt when it changes: a pass walks it beside its
  // sorted handle list instead of chasing a map node per window.
  std::vector<std::pair<w32::HWND, Window*>> byHwndSorted_;
  bool byHwndSortedStale_ = true;
  std::vector<std::shared_ptr<Window>> desktops_;  // the desktop records of windows_, in id order
  std::vector<Window*> knownScratch_;  // one pass's look-ups; kept for its storage
  std::uint64_t seenPass_ = 0;  // the number of the last window-list pass
  std::int32_t nextId_ = 1;
  std::weak_ptr<Window> underCursor_;
  std::mutex windowListLock_;
  bool noInputDriver_ = false;
  std::atomic<std::int32_t> desktopAppId_{-1};
  PeriodicThread listThread_{u"Paneforge - Window Handle List Thread"};
  PeriodicThread unityThread_{u"UnityWndClass Monitor Thread"};
  std::vector<HandleListEntry> handleList_;
  std::vector<HandleListEntry> staging_;
  std::mutex handleListLock_;
  bool sentInitEnumerationDone_ = false;
  std::uint32_t ownProcessId_ = 0;
  bool includeOwnProcess_ = false;
  ProcessAccessCache accessCache_;
  std::unique_ptr<UploadManager> uploadManager_;
  std::unique_ptr<CaptureManager> captureManager_;
  // Guards the life flags against a list start racing Initialize or Finalize; never held while a
  // thread is joined.
  std::mutex lifeLock_;
  bool finalized_ = false;
  bool partsKept_ = false;  // Finalize let a thread go: the parts below go with the destructor
  // A list start that comes while Initialize still runs (the client may ask as soon as the manager
  // is published) waits for its end: the pass reads what Initialize sets.
  bool initialized_ = false;
  bool listStartPending_ = false;
  void StartListThreadLocked();
};

}  // namespace paneforge
