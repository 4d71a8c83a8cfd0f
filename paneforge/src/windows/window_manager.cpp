#include "windows/window_manager.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "displays/displays.h"
#include "displays/topology.h"
#include "kernel/message_manager.h"
#include "kernel/render_api.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "virelith/support/timing.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/window.h"
#include "windows/window_arranger.h"
#include "windows/window_helpers.h"
#include "windows/window_manipulation.h"

namespace paneforge {

using namespace w32;
using nlohmann::json;

// --- The engine as host ------------------------------------------------------------------------------

namespace {

class HostOverEngine : public WindowManagerHost {
 public:
  explicit HostOverEngine(EngineHost& engine) : engine_(engine) {}
  void Send(const Message& message) override {
    auto channel = engine_.GetMessageManager();
    if (!channel) throw std::runtime_error("MessageManager is uninitialized");
    channel->Send(message);
  }
  VirtualDisplayInfo VirtualDisplay() override {
    auto vd = engine_.GetVirtualDisplay();
    if (!vd) throw std::runtime_error("VirelithDisplay is uninitialized");
    VirtualDisplayInfo info;
    info.monitorRect = vd->MonitorRect();
    info.configured = vd->Configured();
    info.frequency = RefreshRateOrDefault(engine_.Params());
    return info;
  }
  json EngineJson() override { return engine_.ToJson(); }
  bool SetFocusedWindowId(std::int32_t id) override {
    auto injector = engine_.GetInputInjector();
    if (!injector) return false;
    injector->SetTargetWindowId(id);
    return true;
  }

 private:
  EngineHost& engine_;
};

std::recursive_mutex gTopMostLock;
HWND gLastTopMost = nullptr;

}  // namespace

std::unique_ptr<WindowManagerHost> MakeEngineHost(EngineHost& engine) { return std::make_unique<HostOverEngine>(engine); }

std::atomic<std::int32_t>& WindowManager::IdleCount() {
  static std::atomic<std::int32_t> count{0};
  return count;
}

std::recursive_mutex& WindowManager::TopMostLock() { return gTopMostLock; }

// --- Life cycle ----------------------------------------------------------------------------------

WindowManager::WindowManager(std::unique_ptr<WindowManagerHost> host, bool monitorUnityWindowClass)
    : host_(std::move(host)), monitorUnityWindowClass_(monitorUnityWindowClass), accessCache_(GetProcessIntegrityLevel) {}

WindowManager::~WindowManager() {
  try {
    Finalize();
    if (partsKept_) FreeParts();
  } catch (...) {
  }
}

void WindowManager::Initialize(const std::u16string& dataFolder, bool includeOwnProcessWindows, bool verifyLayout,
                               bool noInputDriver) {
  vlog::info("Initializing Window Manager");
  traceFilters_ = std::make_unique<TraceFilters>();
  LoadTraceFilters(*traceFilters_, dataFolder);
  includeOwnProcess_ = includeOwnProcessWindows;
  noInputDriver_ = noInputDriver;
  ownProcessId_ = GetCurrentProcessId();
  if (auto elevated = IsCurrentProcessElevated(); elevated.known) {
    vlog::info("WindowManager::Initialize] Current process is{} elevated", elevated.elevated ? "" : " not");
  } else {
    vlog::warn("[WindowManager::Initialize] Failed to check if current process is elevated, assuming not elevated");
  }
  auto lookup = [this](std::int32_t id) { return GetWindow(id); };
  uploadManager_ = std::make_unique<UploadManager>(lookup);
  captureManager_ = std::make_unique<CaptureManager>(lookup);
  layoutManager_.reset();
  layoutManager_ = MakeWindowLayoutManager(this);
  manipulation_ = std::make_unique<WindowManipulationManager>(this);
  clickToDo_ = std::make_unique<ClickToDoOverlayHandler>(this);
  arranger_ = std::make_unique<WindowArranger>(this, 100, 50, 1);
  {
    auto timer = MakePhaseTimer("InitUploadManager");
    uploadManager_->Initialize();
  }
  {
    auto timer = MakePhaseTimer("InitWindowLayoutManager");
    layoutManager_->Initialize(verifyLayout);
  }
  {
    auto timer = MakePhaseTimer("InitWindowManipulationManager");
    manipulation_->Initialize();
  }
  {
    auto timer = MakePhaseTimer("InitCaptureManager");
    vlog::info("Initializing Capture Manager");
    captureManager_->Initialize();
    vlog::info("Initializing Capture Manager done");
  }
  if (monitorUnityWindowClass_) unityThread_.Start([this] { MonitorUnityWindows(); }, 2'000'000);
  std::lock_guard<std::mutex> life(lifeLock_);
  finalized_ = false;
  initialized_ = true;
  if (listStartPending_) {
    listStartPending_ = false;
    StartListThreadLocked();
  }
}

void WindowManager::Finalize() {
  {
    std::lock_guard<std::mutex> life(lifeLock_);
    if (finalized_) return;
    finalized_ = true;
  }
  vlog::info("WindowManager Finalize()");
  if (monitorUnityWindowClass_) unityThread_.Stop();
  if (layoutManager_) layoutManager_->StopLayoutDumpThread();
  // The list, icon and manipulation threads send the client messages: one inside the client's
  // callback is let go, and the records and parts its pass still reads stay until the destructor
  // (the engine keeps the manager until that thread has ended).
  bool joined = listThread_.StopOrLetGo();
  ClearForegroundAsTopMost();
  if (captureManager_) joined = captureManager_->Finalize() && joined;
  if (manipulation_) joined = manipulation_->Finalize() && joined;
  // The upload thread runs only the engine's code: it ends here either way.
  if (uploadManager_) uploadManager_->Finalize();
  // A capture still starting holds its window and would run on past the manager (past the exit's
  // clean-up too); it ends here, or is let go inside the client's code. An icon's loader is joined
  // here too: a window kept past the manager (or held at exit) would leave it ended but unjoined.
  ForEachWindowCopy([](const std::shared_ptr<Window>& w) {
    w->WaitForStartCapture();
    w->Icon()->WaitInit();
  });
  if (joined) {
    FreeParts();
    return;
  }
  partsKept_ = true;
  // Their captures end with the manager all the same.
  ForEachWindowCopy([](const std::shared_ptr<Window>& w) { w->StopCapture(); });
}

void WindowManager::FreeParts() {
  captureManager_.reset();
  layoutManager_.reset();
  manipulation_.reset();
  uploadManager_.reset();
  {
    std::lock_guard<std::mutex> g(windowListLock_);
    windows_.clear();
    byHwnd_.clear();
    byHwndSortedStale_ = true;
    desktops_.clear();
  }
  traceFilters_.reset();
}

void WindowManager::CopyUploadedIcons() {
  std::lock_guard<std::mutex> g(windowListLock_);
  for (auto& [id, window] : windows_)
    if (window->IsCapturable() && window->TakeIconPending()) window->Icon()->CopyToTargetTexture();
}

void WindowManager::RequestCaptureIcon(std::int32_t id) {
  if (captureManager_) captureManager_->Request(id);
}

bool WindowManager::SetWindowIconTexture(std::int32_t id, ID3D11Texture2D* texture) {
  auto window = GetWindow(id);
  if (!window) return false;
  window->Icon()->SetClientTexture(texture);
  if (uploadManager_) uploadManager_->Request(id);
  return true;
}

void WindowManager::StartWindowHandleListThread() {
  // A start that comes after Finalize would leave a thread nobody stops.
  std::lock_guard<std::mutex> life(lifeLock_);
  if (finalized_) return;
  if (!initialized_) {
    listStartPending_ = true;
    return;
  }
  StartListThreadLocked();
}

void WindowManager::StartListThreadLocked() {
  listThread_.Start(
      [this] {
        try {
          RunPass();
        } catch (const std::exception& e) {
          vlog::error("Window handle list pass failed: {}", e.what());
        } catch (...) {
          vlog::error("Window handle list pass failed");
        }
      },
      50'000);
}

void WindowManager::RunPass() {
  ++passCount_;
  UpdateWindowHandleList();
  UpdateWindows();
}

// --- Enumeration ------------------------------------------------------------------------------------

namespace {

BOOL CollectTopLevel(HWND h, LPARAM l) {
  reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
  return TRUE;
}

BOOL CollectRoots(HWND h, LPARAM l) {
  if (HWND root = GetAncestor(h, GA_ROOT)) reinterpret_cast<std::vector<HWND>*>(l)->push_back(root);
  return TRUE;
}

struct MonitorCollect {
  std::vector<HandleListEntry>* out;
};

BOOL CollectMonitor(HMONITOR m, HDC, LPRECT rect, LPARAM l) {
  HandleListEntry e;
  e.isDesktop = 1;
  e.window = GetDesktopWindow();
  e.monitor = m;
  if (rect) e.monitorRect = *rect;
  reinterpret_cast<MonitorCollect*>(l)->out->push_back(e);
  return TRUE;
}

}  // namespace

void WindowManager::UpdateWindowHandleList() {
  // Sorted and unique as a set would give, without a tree node per window.
  std::vector<HWND> handles;
  handles.reserve(staging_.capacity());
  if (!EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&handles)))
    LogLastError("WindowManager::UpdateWindowHandleList", "EnumWindows");
  if (!EnumChildWindows(GetDesktopWindow(), CollectRoots, reinterpret_cast<LPARAM>(&handles)))
    LogLastError("WindowManager::UpdateWindowHandleList", "EnumChildWindows");
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  HWND desktop = GetDesktopWindow();
  staging_.clear();
  const std::int64_t now = ProcessAccessCache::Now();  // one clock read for the pass's queries
  for (HWND h : handles) {
    if (h == desktop || !IsWindow(h) || !IsWindowVisible(h)) continue;
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (!includeOwnProcess_ && pid == ownProcessId_) continue;
    auto access = accessCache_.Query(ownProcessId_, pid, now);
    if (!access.valid) continue;
    if (access.value) {
      if (access.fresh) {
        vlog::info("Process {} is not accessible", pid);
        host_->Send(MakeMessage(MessageKind::ProcessInaccessible, -1, 0));
      }
      continue;
    }
    HandleListEntry e;
    e.window = h;
    e.owner = ::w32::GetWindow(h, GW_OWNER);
    e.monitor = MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST);
    staging_.push_back(e);
  }
  MonitorCollect mc{&staging_};
  if (!EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, reinterpret_cast<LPARAM>(&mc)))
    LogLastError("WindowManager::UpdateWindowHandleList", "EnumDisplayMonitors");
  // Unowned entries first; each part stays in handle order, which the pass's look-ups walk.
  std::stable_partition(staging_.begin(), staging_.end(), [](const HandleListEntry& e) { return e.owner == nullptr; });
  {
    std::lock_guard<std::mutex> g(handleListLock_);
    std::swap(staging_, handleList_);
  }
  staging_.clear();
  POINT cursor{};
  if (GetCursorPos(&cursor)) {
    auto w = GetWindowFromPoint(cursor);
    std::lock_guard<std::mutex> g(windowListLock_);
    underCursor_ = w;
  }
}

void WindowManager::UpdateWindows() {
  if (!sentInitEnumerationDone_) {
    std::size_t total = 0;
    {
      std::lock_guard<std::mutex> g(handleListLock_);
      total = handleList_.size();
    }
    vlog::info("Running UpdateWindows sentInitEnumerationDone = false, run = {}, totalWindows = {}",
                 IdleCount().load(), total);
  }
  const std::uint64_t pass = ++seenPass_;
  std::size_t seen = 0;  // records marked in this pass
  ZOrderScope zOrder;
  std::int32_t added = 0;
  {
    std::lock_guard<std::mutex> hl(handleListLock_);
    // The known window of every entry, looked up under one hold of the list lock rather than one
    // per window; only this pass adds or removes windows, so the answers (and the records the
    // list holds) last for the loop.
    std::vector<Window*>& knownOf = knownScratch_;
    knownOf.clear();
    knownOf.reserve(handleList_.size());
    {
      std::lock_guard<std::mutex> g(windowListLock_);
      if (byHwndSortedStale_) {
        byHwndSorted_.clear();
        byHwndSorted_.reserve(byHwnd_.size());
        for (const auto& [h, w] : byHwnd_) byHwndSorted_.emplace_back(h, w.get());
        std::sort(byHwndSorted_.begin(), byHwndSorted_.end());
        byHwndSortedStale_ = false;
      }
      // The list runs in handle order (in two parts): a cursor that moves on through the index
      // finds each record in a step or two; a handle behind it starts a search.
      auto cursor = byHwndSorted_.begin();
      const auto end = byHwndSorted_.end();
      auto byHandle = [](const std::pair<HWND, Window*>& e, HWND h) { return e.first < h; };
      for (const auto& entry : handleList_) {
        Window*& known = knownOf.emplace_back(nullptr);
        if (entry.isDesktop) {
          for (auto& w : desktops_)
            if (w->Identity().monitor == entry.monitor) {
              known = w.get();
              break;
            }
          continue;
        }
        const HWND h = entry.window;
        if (cursor != byHwndSorted_.begin() && std::prev(cursor)->first >= h)
          cursor = std::lower_bound(byHwndSorted_.begin(), cursor, h, byHandle);
        for (int steps = 0; cursor != end && cursor->first < h; ++steps) {
          if (steps == 4) {
            cursor = std::lower_bound(cursor, end, h, byHandle);
            break;
          }
          ++cursor;
        }
        if (cursor != end && cursor->first == h) known = (cursor++)->second;
      }
    }
    constexpr std::size_t kAhead = 2;  // records asked for before their update
    for (std::size_t i = 0; i < kAhead && i < knownOf.size(); ++i)
      if (knownOf[i]) knownOf[i]->PrefetchForUpdate();
    for (std::size_t i = 0; i < handleList_.size(); ++i) {
      const HandleListEntry& entry = handleList_[i];
      Window* known = knownOf[i];
      if (i + kAhead < knownOf.size() && knownOf[i + kAhead]) knownOf[i + kAhead]->PrefetchForUpdate();
      if (known) {
        seen += known->MarkSeenIn(pass);
        known->Update(false);
      } else if (auto w = AddWindow(entry)) {
        seen += w->MarkSeenIn(pass);
        if (w->IsCapturable()) ++added;
      }
    }
    knownOf.clear();
  }
  if (!sentInitEnumerationDone_) {
    if (added == 0) ++IdleCount();
    if (added > 5 || IdleCount().load() > 20) {
      vlog::info("Sending InitEnumerationDone to Unity. windows count = {}", added);
      vlog::info("JSON[Paneforge]{}", host_->EngineJson().dump());
      host_->Send(MakeMessage(MessageKind::InitEnumerationDone, -1, 0));
      sentInitEnumerationDone_ = true;
    }
  }
  // The removed records leave the map under the list lock; their event, top-most revert and
  // message follow once it is released, in map order, so a client callback may call any export.
  std::vector<std::shared_ptr<Window>> removed;
  {
    std::lock_guard<std::mutex> g(windowListLock_);
    // Only this pass adds records: when it marked as many as the list holds, none is gone.
    for (auto it = windows_.begin(); seen < windows_.size() && it != windows_.end();) {
      auto& w = it->second;
      if (w->SeenIn(pass) || w->WaitsForUpdate()) {
        ++it;
        continue;
      }
      if (!w->IsDesktop()) {
        auto h = byHwnd_.find(w->Identity().hwnd);
        if (h != byHwnd_.end() && h->second == w) {
          byHwnd_.erase(h);
          byHwndSortedStale_ = true;
        }
      } else {
        desktops_.erase(std::remove(desktops_.begin(), desktops_.end(), w), desktops_.end());
      }
      removed.push_back(std::move(w));
      it = windows_.erase(it);
    }
  }
  for (const auto& w : removed) {
    if (w->Id() == desktopAppId_.load()) {
      Event(WindowEvent::DesktopAppWindowRemoved).Fire(EventArgument{nullptr, w->Id()});
      desktopAppId_ = -1;
    }
    vlog::info("Removing Window and sending to unity {}", w->Id());
    {
      std::lock_guard<std::recursive_mutex> tg(gTopMostLock);
      if (gLastTopMost && gLastTopMost == w->Identity().hwnd) ClearForegroundAsTopMost();
    }
    host_->Send(MakeMessage(MessageKind::WindowRemoved, w->Id(),
                            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w->Identity().hwnd))));
  }
  removed.clear();
  Event(WindowEvent::WindowsUpdated).Fire(EventArgument{nullptr, passCount_.load()});
}

std::shared_ptr<Window> WindowManager::MakeWindow(const HandleListEntry& entry) {
  auto w = Window::Create(this, nextId_++, entry);
  w->Initialize();
  std::lock_guard<std::mutex> g(windowListLock_);
  windows_[w->Id()] = w;
  if (!w->IsDesktop()) {
    byHwnd_.emplace(w->Identity().hwnd, w);
    byHwndSortedStale_ = true;
  } else {
    desktops_.push_back(w);
  }
  return w;
}

std::shared_ptr<Window> WindowManager::AddWindow(const HandleListEntry& entry) {
  auto w = MakeWindow(entry);
  if (WideToUtf8(w->GetWindowClass()) == "Virelith.DesktopApp") {
    desktopAppId_ = w->Id();
    Event(WindowEvent::DesktopAppWindowAdded).Fire(EventArgument{});
  }
  auto parent = GetWindow(w->ParentId());
  if (traceFilters_ && traceFilters_->ShouldTrace(parent, w)) vlog::info("Window {} is debuggable", w->Id());
  json j = w->ToJson();
  // Titles in the log go through the privacy hash.
  j["title"] = HashForLog(j.value("title", std::string()));
  vlog::info("Added Window {}, JSON[Window]{}", w->Printable(), j.dump());
  Event(WindowEvent::WindowCreated).Fire(EventArgument{w});
  if (w->IsCapturable()) {
    auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w->Identity().hwnd));
    if (w->IsDesktop()) {
      Event(WindowEvent::DesktopAdded).Fire(EventArgument{w});
      host_->Send(MakeMessage(MessageKind::DesktopAdded, w->Id(), value));
    } else if (IsWindowForwardable(w)) {
      Event(WindowEvent::WindowAdded).Fire(EventArgument{w});
      host_->Send(MakeMessage(MessageKind::WindowAdded, w->Id(), value));
    }
  } else if (w->Traced()) {
    vlog::info("Window {} is not capturable. Will not be forwarded to Unity", w->Id());
  }
  return w;
}

// --- Look-ups -----------------------------------------------------------------------------------------

std::shared_ptr<Window> WindowManager::GetWindow(std::int32_t id) {
  std::lock_guard<std::mutex> g(windowListLock_);
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> WindowManager::GetWindowByHwnd(HWND hwnd) {
  std::lock_guard<std::mutex> g(windowListLock_);
  auto it = byHwnd_.find(hwnd);
  if (it != byHwnd_.end()) return it->second;
  for (auto& [id, w] : windows_)
    if (w->Identity().hwnd == hwnd) return w;
  return nullptr;
}

std::shared_ptr<Window> WindowManager::WindowUnderCursor() {
  std::lock_guard<std::mutex> g(windowListLock_);
  return underCursor_.lock();
}

std::shared_ptr<Window> WindowManager::GetWindowFromPoint(POINT point) {
  HWND h = WindowFromPoint(point);
  for (int guard = 0; h && guard < 64; ++guard) {
    DWORD pid = 0;
    DWORD tid = GetWindowThreadProcessId(h, &pid);
    std::shared_ptr<Window> best;
    std::int32_t bestZ = 0;
    {
      std::lock_guard<std::mutex> g(windowListLock_);
      for (auto& [id, w] : windows_) {
        // Desktop records carry the desktop window's handle: the climb ends on one of them.
        if (w->Identity().hwnd == h) return w;
        if (w->Identity().threadId == tid && w->Identity().processId == pid && !w->IsDesktop()) {
          std::int32_t z = w->StateCopy().zOrder;
          if (!best || z > bestZ) {
            best = w;
            bestZ = z;
          }
        }
      }
    }
    if (best) return best;
    h = GetAncestor(h, GA_PARENT);
  }
  return nullptr;
}

std::shared_ptr<Window> WindowManager::FindParentWindow(Window& window) {
  HWND hwnd = window.Identity().hwnd;
  HWND parentHandle = GetParent(hwnd);
  if (parentHandle) {
    if (auto p = GetWindowByHwnd(parentHandle)) return p;
  }
  std::int32_t own = CountVisibleWindowsAbove(hwnd);
  std::lock_guard<std::mutex> g(windowListLock_);
  std::shared_ptr<Window> best;
  std::uint32_t bestDiff = 4294967295u;
  for (auto& [id, c] : windows_) {
    // The thread test first: it rules out nearly every window without touching its state.
    if (c->Identity().processId != window.Identity().processId || c->Identity().threadId != window.Identity().threadId)
      continue;
    if (c->Id() == window.Id() || c->IsDesktop()) continue;
    if (c->Identity().hwnd == parentHandle || c->Identity().hwnd == window.Identity().owner) continue;
    if (!(c->ParentId() == -1 || c->IsAltTabWindow())) continue;
    std::uint32_t diff = static_cast<std::uint32_t>(CountVisibleWindowsAbove(c->Identity().hwnd) - own);
    if (diff == 0) continue;
    if (diff < bestDiff) {
      bestDiff = diff;
      best = c;
    }
  }
  return best;
}

std::shared_ptr<Window> WindowManager::GetRealDesktop() {
  auto infos = GetDisplayConfigInfos(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  if (!infos) {
    vlog::error("Couldn't retrieve display configuration information");
    return nullptr;
  }
  std::lock_guard<std::mutex> g(windowListLock_);
  for (auto& [id, w] : windows_)
    if (w->IsDesktop() && IsRealDisplayInConfigs(*infos, WideToUtf8(w->GetTitle()))) return w;
  vlog::error("Couldn't find real desktop display");
  return nullptr;
}

std::shared_ptr<Window> WindowManager::GetVirelithDisplayDesktop() {
  auto infos = GetDisplayConfigInfos(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  if (!infos) {
    vlog::error("Couldn't retrieve display configuration information");
    return nullptr;
  }
  vlog::info("displays count = {}", infos->size());
  std::lock_guard<std::mutex> g(windowListLock_);
  for (auto& [id, w] : windows_) {
    if (!w->IsDesktop()) continue;
    std::string title = WideToUtf8(w->GetTitle());
    vlog::info("Checking window {} with title: {}", w->Id(), title);
    if (IsVirtualDisplayByGdiName(*infos, title)) return w;
  }
  vlog::error("Couldn't find virelith display");
  return nullptr;
}

void WindowManager::SpreadWindows(bool useCachedRects) {
  auto canvas = GetVirelithDisplayDesktop();
  if (!canvas) {
    vlog::error("No Virelith display found for arranging windows");
    return;
  }
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard<std::mutex> g(windowListLock_);
    for (auto& [id, w] : windows_)
      if (w->IsForwardable()) windows.push_back(w);
  }
  if (windows.empty()) {
    vlog::warn("No windows to spread");
    return;
  }
  vlog::info("Spreading {} windows", windows.size());
  if (arranger_) arranger_->ArrangeWindows(windows, canvas, useCachedRects);
}

std::shared_ptr<Window> WindowManager::GetPrimaryDesktop() {
  auto infos = GetDisplayConfigInfos(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  if (!infos) {
    vlog::error("Couldn't retrieve display configuration information");
    return nullptr;
  }
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  {
    std::lock_guard<std::mutex> g(windowListLock_);
    for (auto& [id, w] : windows_)
      if (w->IsDesktop() && w->Identity().monitor == primary && IsRealDisplayInConfigs(*infos, WideToUtf8(w->GetTitle())))
        return w;
  }
  vlog::error("Couldn't find primary display");
  return GetRealDesktop();
}

void WindowManager::ForEachWindow(const std::function<void(const std::shared_ptr<Window>&)>& fn) {
  std::lock_guard<std::mutex> g(windowListLock_);
  for (auto& [id, w] : windows_) fn(w);
}

void WindowManager::ForEachWindowCopy(const std::function<void(const std::shared_ptr<Window>&)>& fn) {
  std::vector<std::shared_ptr<Window>> copy;
  {
    std::lock_guard<std::mutex> g(windowListLock_);
    for (auto& [id, w] : windows_) copy.push_back(w);
  }
  for (auto& w : copy) fn(w);
}

json WindowManager::WindowsToJson() {
  json list = json::array();
  std::lock_guard<std::mutex> g(windowListLock_);
  for (auto& [id, w] : windows_) list.push_back(w->ToJson());
  return json{{"windows", list}};
}

// --- Top-most handling -------------------------------------------------------------------------

bool WindowManager::SetForegroundAsTopMost(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(gTopMostLock);
  return RetryThreeTimes([&] {
    if (SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE)) {
      gLastTopMost = hwnd;
      return true;
    }
    vlog::warn("Couldn't set foreground window {} as top most. error = {}", fmt::ptr(hwnd),
                 FormatNativeError(GetLastError()));
    return false;
  });
}

bool WindowManager::ClearForegroundAsTopMost() {
  std::lock_guard<std::recursive_mutex> g(gTopMostLock);
  if (!gLastTopMost) return false;
  return RetryThreeTimes([&] {
    if (SetWindowPos(gLastTopMost, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE)) {
      gLastTopMost = nullptr;
      return true;
    }
    vlog::warn("Couldn't revert last window {} to be non top most. error = {}", fmt::ptr(gLastTopMost),
                 GetLastError());
    return false;
  });
}

void WindowManager::ForceCloseWindow(HWND hwnd) {
  if (!hwnd) return;
  vlog::info("Force closing window {}", fmt::ptr(hwnd));
  PostMessageA(hwnd, WM_CLOSE, 0, 0);
}

namespace {

BOOL CollectUnity(HWND h, LPARAM l) {
  if (GetWindowClassNameW(h).value_or(u"") == u"UnityWndClass") reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
  return TRUE;
}

}  // namespace

void WindowManager::MonitorUnityWindows() {
  std::vector<HWND> found;
  EnumWindows(CollectUnity, reinterpret_cast<LPARAM>(&found));
  for (HWND h : found) {
    if (!IsWindow(h)) continue;
    RECT r{};
    ::w32::GetWindowRect(h, &r);
    vlog::info(
        "[UnityWndClass] HWND=0x{:X} rect=({},{} - {},{}) style=0x{:X} exStyle=0x{:X} visible={} iconic={} zoomed={}",
        reinterpret_cast<std::uintptr_t>(h), r.left, r.top, r.right, r.bottom,
        static_cast<std::uint32_t>(GetWindowLongPtrA(h, GWL_STYLE)),
        static_cast<std::uint32_t>(GetWindowLongPtrA(h, GWL_EXSTYLE)), IsWindowVisible(h) != 0, IsIconic(h) != 0,
        IsZoomed(h) != 0);
  }
}

}  // namespace paneforge
