#include "windows/window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "capture/capture_factories.h"
#include "capture/null_session.h"
#include "common/json_converters.h"
#include "displays/displays.h"
#include "displays/topology.h"
#include "kernel/message_manager.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/display.h"
#include "w32/dwm.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/thread.h"
#include "w32/window.h"
#include "windows/window_helpers.h"
#include "windows/window_manager.h"
#include "windows/window_operations.h"
#include "virelith/support/log.h"

namespace paneforge {

using namespace w32;
using nlohmann::json;

void WindowOperationQueue::Push(std::unique_ptr<WindowOperation> op) {
  std::lock_guard<std::mutex> g(mutex_);
  ops_.push_back(std::move(op));
}

std::unique_ptr<WindowOperation> WindowOperationQueue::Pop() {
  std::lock_guard<std::mutex> g(mutex_);
  if (ops_.empty()) return nullptr;
  auto op = std::move(ops_.front());
  ops_.pop_front();
  return op;
}

std::size_t WindowOperationQueue::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return ops_.size();
}

namespace {

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool IsCloakedWindow(HWND hwnd) {
  DWORD cloaked = 0;
  return DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &cloaked, sizeof cloaked) == S_OK && cloaked != 0;
}

// What one window's state is read from: each stand-in call made once per window and pass.
struct WindowFacts {
  bool alive = false;
  bool visible = false;
  bool cloaked = false;
  LONG_PTR style = 0;
  DWORD styleError = 0;  // set when the style could not be read
  LONG_PTR exStyle = 0;
  DWORD exStyleError = 0;
  bool rectOk = false;
  bool clientOk = false;
  bool monitorOk = false;
  MONITORINFO monitor{};  // of the monitor the window is on, else the primary one
};

bool AltTabTest(HWND hwnd, const WindowFacts& f, const RECT& client) {
  if (!f.visible) return false;
  if (f.cloaked) return false;
  // Full screen: the client area covers the monitor.
  const RECT& m = f.monitor.rcMonitor;
  if (f.monitorOk && f.clientOk && client.left == 0 && client.top == 0 && client.right == m.right - m.left &&
      client.bottom == m.bottom - m.top)
    return true;
  if (f.exStyleError != 0) {
    vlog::error("IsAltTabWindow: Couldn't retrieve extended style of window {}. error = {}", fmt::ptr(hwnd),
                  f.exStyleError);
    return false;
  }
  return (static_cast<DWORD>(f.exStyle) & WS_EX_TOOLWINDOW) == 0;
}

bool FullFrameTest(HWND hwnd, const WindowFacts& f, const RECT& windowRect) {
  if (!f.alive) return false;
  if (f.styleError != 0) {
    vlog::error("IsWindowFullFrame: Couldn't retrieve style of window {}. error = {}", fmt::ptr(hwnd),
                  f.styleError);
    return false;
  }
  if (static_cast<DWORD>(f.style) & WS_THICKFRAME) return false;
  if (!f.rectOk || !f.monitorOk) return false;
  return SameRect(windowRect, f.monitor.rcMonitor);
}

// A style read and the error it left (0 when it succeeded).
LONG_PTR ReadLong(HWND hwnd, int index, DWORD& error) {
  SetLastError(0);
  LONG_PTR v = GetWindowLongPtrA(hwnd, index);
  error = v == 0 ? GetLastError() : 0;
  return v;
}

std::string HandleHex(const void* h) { return fmt::format("{:x}", reinterpret_cast<std::uintptr_t>(h)); }

// A maximized window's frame reaches past its monitor by about this much on each side.
constexpr LONG kMaximizedFrameInset = 15;

}  // namespace

std::u16string GetMonitorDeviceName(HMONITOR monitor) {
  MONITORINFOEXA info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(monitor, &info)) return u"Desktop";
  return Utf8CStringToWide(info.szDevice);
}

namespace {
thread_local ZOrderScope* tZOrderScope = nullptr;

BOOL CollectZOrder(HWND h, LPARAM l) {
  reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
  return TRUE;
}

bool ReadMonitorInfo(HMONITOR monitor, MONITORINFO& info) {
  if (auto* scope = ZOrderScope::Current()) return scope->MonitorInfo(monitor, info);
  info.cbSize = sizeof info;
  return GetMonitorInfoA(monitor, &info) != 0;
}
}  // namespace

ZOrderScope::ZOrderScope() : previous_(tZOrderScope) {
  std::vector<HWND> order;
  EnumWindows(CollectZOrder, reinterpret_cast<LPARAM>(&order));
  counts_.reserve(order.size());
  std::int32_t visibleAbove = 0;
  for (HWND h : order) {
    counts_.emplace_back(h, visibleAbove);
    if (IsWindowVisible(h) && IsWindow(h)) ++visibleAbove;
  }
  // Sorted by handle for the look-ups; a handle listed twice answers with its last place.
  std::stable_sort(counts_.begin(), counts_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  tZOrderScope = this;
}

ZOrderScope::~ZOrderScope() { tZOrderScope = previous_; }

ZOrderScope* ZOrderScope::Current() { return tZOrderScope; }

const std::int32_t* ZOrderScope::VisibleAbove(HWND hwnd) const {
  auto it = std::upper_bound(counts_.begin(), counts_.end(), hwnd,
                             [](HWND h, const std::pair<HWND, std::int32_t>& e) { return h < e.first; });
  if (it == counts_.begin() || std::prev(it)->first != hwnd) return nullptr;
  return &std::prev(it)->second;
}

bool ZOrderScope::MonitorInfo(HMONITOR monitor, MONITORINFO& info) {
  // Windows of a pass mostly share one monitor.
  if (last_ && last_->first == monitor) {
    info = last_->second.second;
    return last_->second.first;
  }
  auto it = monitors_.find(monitor);
  if (it == monitors_.end()) {
    MONITORINFO read{};
    read.cbSize = sizeof read;
    bool ok = GetMonitorInfoA(monitor, &read) != 0;
    it = monitors_.emplace(monitor, std::make_pair(ok, read)).first;
  }
  last_ = &*it;
  info = it->second.second;
  return it->second.first;
}

std::int32_t CountVisibleWindowsAbove(HWND hwnd) {
  if (tZOrderScope) {
    if (const std::int32_t* n = tZOrderScope->VisibleAbove(hwnd)) return *n;
  }
  std::int32_t n = 0;
  for (HWND h = GetWindow(hwnd, GW_HWNDPREV); h; h = GetWindow(h, GW_HWNDPREV))
    if (IsWindowVisible(h) && IsWindow(h)) ++n;
  return n;
}

WindowIdentity MakeWindowIdentity(const HandleListEntry& e) {
  WindowIdentity id;
  id.isDesktop = e.isDesktop;
  id.hwnd = e.window;
  DWORD pid = 0;
  id.threadId = GetWindowThreadProcessId(e.window, &pid);
  id.processId = pid;
  id.processName = GetProcessNameFromId(pid).value_or(u"");
  if (e.isDesktop) {
    id.monitor = e.monitor;
    id.monitorRect = e.monitorRect;
    return id;
  }
  id.owner = e.owner;
  id.monitor = e.monitor;
  id.monitorRect = e.monitorRect;
  id.hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(e.window, GWLP_HINSTANCE));
  id.className = GetWindowClassNameW(e.window).value_or(u"");
  id.isApplicationFrameWindow = id.className == u"ApplicationFrameWindow" ? 1 : 0;
  id.isUWP = id.isApplicationFrameWindow ? 1 : (IsUWP(pid) ? 1 : 0);
  return id;
}

WindowState MakeWindowState(const WindowIdentity& id, std::u16string title) {
  WindowState s;
  if (id.isDesktop) {
    s.monitor = id.monitor;
    s.windowRect = id.monitorRect;
    s.clientRect = id.monitorRect;
    s.title = GetMonitorDeviceName(id.monitor);
    return s;
  }
  HWND h = id.hwnd;
  WindowFacts f;
  f.alive = IsWindow(h) != 0;
  f.visible = IsWindowVisible(h) != 0;
  // The nearest and the primary fallback differ only for a window on no monitor at all.
  HMONITOR on = MonitorFromWindow(h, MONITOR_DEFAULTTONULL);
  s.monitor = on ? on : MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST);
  f.monitorOk = ReadMonitorInfo(on ? on : MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), f.monitor);
  f.rectOk = ::w32::GetWindowRect(h, &s.windowRect) != 0;
  f.clientOk = GetClientRect(h, &s.clientRect) != 0;
  s.zOrder = CountVisibleWindowsAbove(h);
  s.title = std::move(title);
  f.style = ReadLong(h, GWL_STYLE, f.styleError);
  f.exStyle = ReadLong(h, GWL_EXSTYLE, f.exStyleError);
  f.cloaked = IsCloakedWindow(h);
  s.isFullFrame = FullFrameTest(h, f, s.windowRect);
  s.isAltTab = AltTabTest(h, f, s.clientRect);
  s.isCloaked = f.cloaked;
  s.style = static_cast<std::uint32_t>(f.style);
  s.exStyle = static_cast<std::uint32_t>(f.exStyle);
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  s.showCmd = GetWindowPlacement(h, &wp) ? wp.showCmd : 0;
  s.isVisible = f.visible;
  return s;
}

std::shared_ptr<Window> Window::Create(WindowManager* manager, std::int32_t id, const HandleListEntry& entry) {
  auto w = std::make_shared<Window>(manager, id, entry);
  w->self_ = w;
  return w;
}

Window::Window(WindowManager* owner, std::int32_t windowId, const HandleListEntry& entry)
    : manager_(owner),
      id_(windowId),
      identity_(MakeWindowIdentity(entry)),
      state_(MakeWindowState(identity_, u"Unloaded title")),
      session_(WindowCaptureSessionNull::Create(id_)),
      icon_(std::make_shared<IconTexture>(
          this, IconSource{identity_.hwnd, identity_.processId, identity_.isUWP != 0,
                           identity_.isApplicationFrameWindow != 0})) {
  if (!identity_.isDesktop && identity_.className == u"SysShadow") capturable_ = false;
}

Window::~Window() {
  try {
    vlog::info("Finalize {}", Printable());
    WaitForStartCapture();
    auto s = session_.With([&](std::shared_ptr<WindowCaptureSessionBase>& current) {
      return std::exchange(current, WindowCaptureSessionNull::Create(id_));
    });
    if (s) s->Finalize();
    icon_.reset();
  } catch (...) {
  }
}

std::u16string Window::GetTitle() {
  return state_.With([](const WindowState& st) { return st.title; });
}
std::uint32_t Window::GetStyle() {
  return state_.With([](const WindowState& st) { return st.style; });
}
std::uint32_t Window::GetExStyle() {
  return state_.With([](const WindowState& st) { return st.exStyle; });
}
bool Window::IsAltTabWindow() {
  return state_.With([](const WindowState& st) { return st.isAltTab; });
}
bool Window::IsVisible() { return IsWindowVisible(identity_.hwnd) != 0; }

HMONITOR Window::GetMonitor() {
  return state_.With([](const WindowState& st) { return st.monitor; });
}
RECT Window::GetWindowRect() {
  return state_.With([](const WindowState& st) { return st.windowRect; });
}
float Window::GetMonitorScalingRatio() { return ::paneforge::GetMonitorScalingRatio(GetMonitor()); }
bool Window::IsCloaked() {
  return state_.With([](const WindowState& st) { return st.isCloaked; });
}
bool Window::IsFullFrame() {
  return state_.With([](const WindowState& st) { return st.isFullFrame; });
}
bool Window::IsMinimized() {
  return state_.With([](const WindowState& st) { return st.showCmd == SW_SHOWMINIMIZED; });
}
bool Window::IsMaximized() {
  return state_.With([](const WindowState& st) { return st.showCmd == SW_SHOWMAXIMIZED; });
}

std::string Window::Printable() {
  return "Window[" + std::to_string(id_) + "](" + HashForLog(WideToUtf8(GetTitle())) + ", " +
         WideToUtf8(identity_.processName) + ", hwnd=0x" + HandleHex(identity_.hwnd) + ")";
}

std::ostream& operator<<(std::ostream& os, Window& window) { return os << window.Printable(); }

bool Window::IsUtility() {
  if (IsDesktop()) return false;
  if (IsAltTabWindow() && parentId_ == -1) return false;
  // Popups without a system menu, modal dialogs and tool windows, unless they ask for a taskbar button.
  std::uint32_t style = GetStyle();
  std::uint32_t ex = GetExStyle();
  if (ex & WS_EX_APPWINDOW) return false;
  if (!(style & WS_VISIBLE)) return false;
  bool popupNoMenu = (style & WS_POPUP) && !(style & WS_SYSMENU);
  bool modal = (style & WS_SYSMENU) && (style & DS_MODALFRAME);
  bool tool = (ex & WS_EX_TOOLWINDOW) != 0;
  return popupNoMenu || modal || tool;
}

bool Window::IsWindowFullyInVirelithDisplay() {
  return InVirelithDisplay(state_.With([](const WindowState& st) { return std::make_pair(st.showCmd, st.windowRect); }));
}

bool Window::InVirelithDisplay(std::pair<std::uint32_t, RECT> placement) {
  const auto& [showCmd, rect] = placement;
  if (showCmd == SW_SHOWMINIMIZED) return true;
  VirtualDisplayInfo vd = manager_->Host().VirtualDisplay();
  RECT r = rect;
  if (forwardable_ && showCmd == SW_SHOWMAXIMIZED) {
    r.left += kMaximizedFrameInset;
    r.top += kMaximizedFrameInset;
    r.right -= kMaximizedFrameInset;
    r.bottom -= kMaximizedFrameInset;
  }
  const RECT& d = vd.monitorRect;
  return r.left >= d.left && r.top >= d.top && r.right <= d.right && r.bottom <= d.bottom;
}

bool Window::IsVirelithDisplay() {
  if (!IsDesktop()) return false;
  auto infos = GetDisplayConfigInfos(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  if (!infos) return false;
  return IsVirtualDisplayByGdiName(*infos, WideToUtf8(GetTitle()));
}

bool Window::IsProcessSuspended() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE || !snap) {
    vlog::error("Failed to create thread snapshot");
    return false;
  }
  bool suspended = true;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != identity_.processId) continue;
    HANDLE t = OpenThread(THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID);
    if (!t) continue;
    DWORD previous = ResumeThread(t);
    if (previous != 0 && previous != static_cast<DWORD>(-1)) {
      if (SuspendThread(t) == static_cast<DWORD>(-1))
        WindowLog(spdlog::level::warn, "Failed to suspend thread {} again", te.th32ThreadID);
      CloseHandle(t);
      continue;
    }
    CloseHandle(t);
    if (previous == 0) {
      suspended = false;
      break;
    }
  }
  CloseHandle(snap);
  return suspended;
}

void Window::SetMaxSizeLimits(std::uint32_t width, std::uint32_t height) {
  if (IsDesktop()) return;
  WindowLog(spdlog::level::debug, "SetMaxSizeLimits[{}]({}, {})", id_, width, height);
  Session()->SetMaxSizeLimits(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
}

void Window::TitleWithFallback(std::u16string& title) {
  if (IsDesktop()) {
    title = GetMonitorDeviceName(identity_.monitor);
    return;
  }
  // Most windows have no capture; the flag spares them the session's lock.
  if (hasSession_.load()) {
    auto s = Session();
    if (s && !s->IsNull()) {
      if (auto name = s->DisplayName(); name && !name->empty()) {
        title = *name;
        return;
      }
    }
  }
  // An empty title is a title (the taskbars have one); only no answer is.
  if (GetWindowTextWithTimeout(identity_.hwnd, title)) return;
  WindowLog(spdlog::level::warn, "Failed to get window title for window [{}]. Window may be hung", id_);
  title.clear();
}

void Window::Initialize() {
  auto me = Self();
  if (auto parent = manager_->FindParentWindow(*this)) {
    parentId_ = parent->id_;
    parentHwnd_ = parent->identity_.hwnd;
  }
  Update(true);
  if (identity_.className == u"Shell_TrayWnd" || identity_.className == u"Shell_SecondaryTrayWnd") {
    capturable_ = false;
    VirtualDisplayInfo vd = manager_->Host().VirtualDisplay();
    RECT r{};
    ::w32::GetWindowRect(identity_.hwnd, &r);
    bool inside = IsIconic(identity_.hwnd) || (r.left >= vd.monitorRect.left && r.top >= vd.monitorRect.top &&
                                              r.right <= vd.monitorRect.right && r.bottom <= vd.monitorRect.bottom);
    if (inside) ShowWindow(identity_.hwnd, SW_HIDE);
  }
  if (capturable_) icon_->StartInit();
  if (capturable_ && !IsDesktop() && IsIconic(identity_.hwnd)) {
    VirtualDisplayInfo vd = manager_->Host().VirtualDisplay();
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (GetWindowPlacement(identity_.hwnd, &wp)) {
      const RECT& n = wp.rcNormalPosition;
      if (auto centred = CenteredRect(vd.monitorRect, n.right - n.left, n.bottom - n.top)) {
        std::lock_guard<std::mutex> serial(updateLock_);
        lastRect_.Set(*centred);
        lastRectWritten_ = *centred;
      }
    }
  }
}

bool Window::CaptureIcon() {
  if (!IsWindow(identity_.hwnd) || !capturable_) return true;
  if (!icon_->InitDone()) return false;
  if (icon_->Captured() || !icon_->Capture()) return true;
  manager_->Host().Send(
      MakeMessage(MessageKind::WindowIconCaptured, id_, reinterpret_cast<std::uint64_t>(identity_.hwnd)));
  return true;
}

void Window::Update(bool firstUpdate) {
  if (IsDesktop()) return;
  UpdateNotices notices;
  {
    std::lock_guard<std::mutex> serial(updateLock_);
    UpdateSerialised(firstUpdate, notices);
  }
  // Raised once the update's lock is released, in the order found: a subscriber or the client's
  // callback may update this window again.
  if (notices.count == 0) return;
  std::shared_ptr<Window> me;  // taken only when an event fires
  for (std::size_t i = 0; i < notices.count; ++i) {
    const auto& [isEvent, code] = notices.items[i];
    if (isEvent) {
      if (!me) me = Self();
      manager_->Event(static_cast<WindowEvent>(code)).Fire(EventArgument{me});
    } else {
      manager_->Host().Send(MakeMessage(static_cast<MessageKind>(code), id_, 0));
    }
  }
}

void Window::UpdateSerialised(bool firstUpdate, UpdateNotices& notices) {
  // The stored title is written below, under the state's lock: asked for now, its line arrives
  // while the calls in between run instead of stalling that write and the unlock after it.
  __builtin_prefetch(state_.WriterView().title.data(), 1);
  bool oldInVD = inVD_.load();
  bool oldRectChanged = rectChanged_;
  // Not a thread_local: one with a destructor in the plug-in keeps it mapped after the host's
  // last dlclose while the thread that made it lives.
  std::u16string& title = titleRead_;
  TitleWithFallback(title);
  WindowState now = MakeWindowState(identity_, std::u16string());
  // Tested on the state just read, which is what the record holds from here on.
  const bool f = firstUpdate ? false : IsWindowForwardable(*this, title, now.isVisible, now.isAltTab);
  // Only this (serialised) update writes the state: the one it replaces is the one before. The
  // new state moves in; what stays in `now` is what the checks below read (all but the titles).
  WindowState old = state_.With([&](WindowState& st) {
    std::u16string kept = std::move(st.title);
    kept.assign(title);
    WindowState before = std::exchange(st, std::move(now));
    st.title = std::move(kept);
    return before;
  });
  // Stored only when it changes: other threads read it, and a store of the same value would
  // still cost a locked write.
  if (const bool inVD = InVirelithDisplay({now.showCmd, now.windowRect}); inVD != inVD_.load(std::memory_order_relaxed))
    inVD_ = inVD;
  rectChanged_ = !SameRect(now.windowRect, old.windowRect);
  if (firstUpdate) return;
  auto send = [&](MessageKind kind) { notices.Add(false, static_cast<std::int32_t>(kind)); };
  auto fire = [&](WindowEvent e) { notices.Add(true, static_cast<std::int32_t>(e)); };
  if (rectChanged_ != oldRectChanged) {
    WindowLog(spdlog::level::debug, "Windodw rect state changed from {} to {}", oldRectChanged, rectChanged_);
    fire(WindowEvent::WindowRectStateChanged);
    send(MessageKind::WindowRectStateChanged);
  }
  if (now.showCmd != SW_SHOWMINIMIZED && !(lastRectWritten_ && SameRect(*lastRectWritten_, now.windowRect))) {
    lastRect_.Set(now.windowRect);
    lastRectWritten_ = now.windowRect;
  }
  if (inVD_ != oldInVD) {
    WindowLog(spdlog::level::debug, "Is in VD changed from {} to {}", oldInVD, inVD_.load());
    fire(WindowEvent::WindowInVDChanged);
    send(MessageKind::WindowInVDChanged);
  }
  if (now.style != old.style || now.exStyle != old.exStyle) {
    WindowLog(spdlog::level::debug, "Sending WindowStyleFlagsChanged to Unity. style: {} (was {}) ex style: {} (was {})",
              now.style, old.style, now.exStyle, old.exStyle);
    send(MessageKind::WindowStyleFlagsChanged);
  }
  if (now.isAltTab != old.isAltTab || now.isCloaked != old.isCloaked || now.isVisible != old.isVisible ||
      now.isFullFrame != old.isFullFrame) {
    WindowLog(spdlog::level::debug,
              "Sending WindowPropertiesChanged to Unity. is Visible: {}(was {}) is alt tab: {}(was {}), is cloaked: "
              "{}(was {}), is fullframe: {}(was {})",
              now.isVisible, old.isVisible, now.isAltTab, old.isAltTab, now.isCloaked, old.isCloaked, now.isFullFrame,
              old.isFullFrame);
    fire(WindowEvent::WindowPropertiesChanged);
    send(MessageKind::WindowPropertiesChanged);
  }
  if (now.showCmd != old.showCmd) {
    if (old.showCmd == SW_SHOWMINIMIZED) fire(WindowEvent::WindowShowStateChanged);
    WindowLog(spdlog::level::debug, "Sending WindowShowStateChanged to Unity. show state: {} (was {})", now.showCmd,
              old.showCmd);
    send(MessageKind::WindowShowStateChanged);
  }
  if (f != forwardable_) {
    WindowLog(spdlog::level::debug, "Sending WindowIsVirelithDisplayChanged to Unity. is VL window: {} (was {})", f,
              forwardable_.load());
    forwardable_ = f;
    fire(WindowEvent::WindowIsVirelithDisplayChanged);
    send(MessageKind::WindowIsVirelithDisplayChanged);
  }
}

bool Window::CreateCapture(ID3D11Device* device) {
  WindowLog(spdlog::level::debug, "Window CreateCapture {}", Printable());
  if (!device) {
    WindowLog(spdlog::level::err, "CreateCapture: device is null");
    return false;
  }
  if (!capturable_ || !IsWindow(identity_.hwnd) || !IsVisible()) return false;
  auto& factories = WindowCaptureFactories();
  return session_.With([&](std::shared_ptr<WindowCaptureSessionBase>& session) {
    if (session->IsNull()) {
      std::shared_ptr<WindowCaptureSessionBase> made;
      if (IsDesktop()) {
        if (IsVirelithDisplay()) {
          VirtualDisplayInfo vd = manager_->Host().VirtualDisplay();
          if (factories.vdFromMonitor) made = factories.vdFromMonitor(id_, GetMonitor(), device, vd.frequency);
        } else if (factories.wgcFromMonitor) {
          made = factories.wgcFromMonitor(id_, GetMonitor(), device);
        }
      } else if (factories.wgcFromWindow) {
        made = factories.wgcFromWindow(id_, identity_.hwnd, device);
      }
      if (made) session = made;
    }
    if (session->IsNull()) {
      WindowLog(spdlog::level::warn, "CreateCapture with WGC failed. Trying Win32 fallback.");
      if (!IsDesktop() && factories.gdiFromWindow) {
        if (auto made = factories.gdiFromWindow(id_, identity_.hwnd, device)) session = made;
      }
    }
    hasSession_ = !session->IsNull();
    if (hasSession_) return true;
    WindowLog(spdlog::level::warn, "CreateCapture failed. Window {} is not captured.", id_);
    return false;
  });
}

void Window::StartCapture(bool detectStall) {
  WindowLog(spdlog::level::debug, "StartCapture {}", Printable());
  WaitForStartCapture();
  auto me = Self();
  std::lock_guard<std::mutex> g(captureLock_);
  startThread_ = StoppableThread([me, detectStall] {
    try {
      if (!me->IsDesktop() && !me->IsUtility()) {
        std::lock_guard<std::mutex> ops(me->operationLock_);
        HDWP immediate = nullptr;
        // A window that does not fit stays where it is; the capture starts either way.
        static_cast<void>(CenterWindowVDOperation().Execute(*me, immediate));
      }
      me->Session()->StartCapture(detectStall);
      me->WindowLog(spdlog::level::debug, "StartCapture async operation completed");
    } catch (const std::exception& e) {
      me->WindowLog(spdlog::level::err, "StartCapture async operation failed: {}", e.what());
    }
  });
}

void Window::StopCapture() {
  WindowLog(spdlog::level::debug, "StopCapture {}", Printable());
  WaitForStartCapture();
  Session()->Finalize();
  session_.With([&](std::shared_ptr<WindowCaptureSessionBase>& session) {
    session = WindowCaptureSessionNull::Create(id_);
    hasSession_ = false;
  });
}

void Window::WaitForStartCapture() {
  std::lock_guard<std::mutex> g(captureLock_);
  startThread_.Join();
}

bool Window::ProcessOperationsQueue(HDWP& deferHandle) {
  std::unique_lock<std::mutex> lk(operationLock_, std::try_to_lock);
  if (!lk.owns_lock()) {
    WindowLog(spdlog::level::debug, "A call to ProcessOperationsQueue was made while the function is already executing");
    return false;
  }
  try {
    // A failed operation has logged why; the drain goes on with the next.
    while (auto op = queue_.Pop()) static_cast<void>(op->Execute(*this, deferHandle));
  } catch (const std::exception& e) {
    lk.unlock();
    WindowLog(spdlog::level::err, "UpdateInDisplay failed: {}", e.what());
    return false;
  } catch (...) {
    lk.unlock();
    WindowLog(spdlog::level::err, "UpdateInDisplay failed: unknown exception");
    return false;
  }
  return true;
}

void Window::MoveToVDCenter() { Enqueue<CenterWindowVDOperation>(); }

void Window::SetFocusedWindowId() {
  if (!manager_->Host().SetFocusedWindowId(id_)) WindowLog(spdlog::level::warn, "Failed to set focused window id to {}", id_);
}

bool Window::IsInForeground(HWND foreground) {
  if (foreground == identity_.hwnd) {
    WindowLog(spdlog::level::debug, "Window is already in foreground. window handle={}", fmt::ptr(identity_.hwnd));
    return true;
  }
  if (!IsUtility() || !parentHwnd_) return false;
  if (foreground == parentHwnd_) {
    WindowLog(spdlog::level::debug, "Parent is already in foreground. window handle={}. parent handle={}",
              fmt::ptr(identity_.hwnd), fmt::ptr(parentHwnd_));
    return true;
  }
  auto parent = manager_->GetWindowByHwnd(parentHwnd_);
  auto fg = manager_->GetWindowByHwnd(foreground);
  if (parent && fg && parent->GetProcessId() == fg->GetProcessId()) {
    WindowLog(spdlog::level::debug,
              "Parent and foreground are in the same process. window handle={}. parent handle={}. foreground handle={}",
              fmt::ptr(identity_.hwnd), fmt::ptr(parentHwnd_), fmt::ptr(foreground));
    return true;
  }
  return false;
}

bool Window::BringWindowToForeground(HWND target, bool attachThreadInput) {
  if (!IsWindow(target)) {
    WindowLog(spdlog::level::debug, "Window::BrinBringWindowToForeground - {} is not a window. last error: {}",
              Printable(), FormatNativeError(GetLastError()));
    return false;
  }
  DWORD fgThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  DWORD targetThread = GetWindowThreadProcessId(target, nullptr);
  DWORD me = GetCurrentThreadId();
  auto debug = [&](const char* text) { WindowLog(spdlog::level::debug, "{}", text); };
  if (!attachThreadInput || fgThread == targetThread) {
    if (!SetForegroundWindow(target)) debug("Window::BringWindowToForeground - Failed to set foreground window");
    if (!BringWindowToTop(target)) debug("Window::BringWindowToForeground - Failed to bring window to top");
  } else {
    if (!AttachThreadInput(fgThread, targetThread, TRUE))
      debug("Window::BringWindowToForeground - Failed to attach thread input to foreground window");
    if (!AttachThreadInput(me, targetThread, TRUE))
      debug("Window::BringWindowToForeground - Failed to attach thread input to current window");
    if (!SetForegroundWindow(target)) debug("Window::BringWindowToForeground - Failed to set foreground window");
    if (!BringWindowToTop(target)) debug("Window::BringWindowToForeground - Failed to bring window to top");
    if (!SetActiveWindow(target)) debug("Window::BringWindowToForeground - Failed to set active window");
    if (!AttachThreadInput(fgThread, targetThread, FALSE))
      debug("Window::BringWindowToForeground - Failed to detach thread input from foreground window");
    if (!AttachThreadInput(me, targetThread, FALSE))
      debug("Window::BringWindowToForeground - Failed to detach thread input from current window");
  }
  return GetForegroundWindow() == target;
}

bool Window::SetForegroundForInput(bool attachThreadInput) {
  if (IsDesktop()) return true;
  if (!IsWindow(identity_.hwnd)) {
    WindowLog(spdlog::level::warn, "Window is not valid");
    return false;
  }
  HWND foreground = GetForegroundWindow();
  std::shared_ptr<Window> fgWindow;
  if (foreground) {
    WindowLog(spdlog::level::debug, "Current Foreground window is {}", fmt::ptr(foreground));
    if (IsInForeground(foreground)) return true;
    fgWindow = manager_->GetWindowByHwnd(foreground);
    if (fgWindow && fgWindow->IsUtility() && fgWindow->parentHwnd_ == identity_.hwnd) {
      WindowLog(spdlog::level::debug, "Window has child in foreground. window handle={}. child handle={}",
                fmt::ptr(identity_.hwnd), fmt::ptr(foreground));
      return true;
    }
  }
  bool utility = IsUtility();
  if (utility && !parentHwnd_) return true;
  HWND target = identity_.hwnd;
  bool toParent = false;
  if (utility && parentHwnd_ && parentHwnd_ == foreground) {
    target = parentHwnd_;
    toParent = true;
  }
  std::lock_guard<std::mutex> placement(placementLock_);
  if (!toParent) {
    std::lock_guard<std::recursive_mutex> top(WindowManager::TopMostLock());
    WindowManager::ClearForegroundAsTopMost();
    WindowManager::SetForegroundAsTopMost(target);
  }
  bool result = BringWindowToForeground(target, attachThreadInput);
  if (!result) {
    WindowLog(spdlog::level::warn, "Failed to set foreground to window {}. {}", Printable(),
              FormatNativeError(GetLastError()));
    if (fgWindow && fgWindow->IsCloaked()) {
      WindowLog(spdlog::level::debug,
                "SetForegroundForInput: returning true because we are blocked by cloacked window that stills the focus "
                "(for example: autocorrect)");
      result = true;
    }
  }
  return result;
}

POINT Window::RelativePointToScreenClampedToVD(const RECT& rect, float x, float y) {
  float px = static_cast<float>(rect.left) + static_cast<float>(rect.right - rect.left) * x;
  float py = static_cast<float>(rect.top) + static_cast<float>(rect.bottom - rect.top) * y;
  VirtualDisplayInfo vd = manager_->Host().VirtualDisplay();
  double left = -2147483648.0, top = -2147483648.0, right = 2147483647.0, bottom = 2147483647.0;
  if (vd.configured) {
    left = vd.monitorRect.left;
    top = vd.monitorRect.top;
    right = vd.monitorRect.right;
    bottom = vd.monitorRect.bottom;
    WindowLog(spdlog::level::debug, "Boundaries: left={}, right={}, top={}, bottom={}", vd.monitorRect.left,
              vd.monitorRect.right, vd.monitorRect.top, vd.monitorRect.bottom);
  } else if (!IsDesktop()) {
    WindowLog(spdlog::level::err, "Virelith display not found, using default boundaries");
  }
  double cx = std::clamp(static_cast<double>(px), left, right - 1);
  double cy = std::clamp(static_cast<double>(py), top, bottom - 1);
  return POINT{static_cast<LONG>(std::floor(cx)), static_cast<LONG>(std::floor(cy))};
}

json Window::ToJson() {
  bool utility = IsUtility();
  bool inside = false;
  try {
    inside = IsWindowFullyInVirelithDisplay();
  } catch (const std::exception&) {
    inside = false;
  }
  auto s = Session();
  json sessionJson = s ? s->ToJson() : json();
  json metrics{{"capturesTotal", s ? s->Metrics()[WindowCaptureSessionBase::CapturesTotal].load() : 0},
               {"capturesInLastSecond", s ? s->Metrics()[WindowCaptureSessionBase::CapturesInLastSecond].load() : 0}};
  WindowState state = StateCopy();
  auto u = [](const void* h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); };
  json j;
  j["id"] = id_;
  j["parentId"] = parentId_;
  j["parentHwnd"] = u(parentHwnd_);
  j["hWnd"] = u(identity_.hwnd);
  j["hOwner"] = u(identity_.owner);
  j["hMonitor"] = u(state.monitor);
  j["hInstance"] = u(identity_.hInstance);
  j["windowRect"] = state.windowRect;
  j["clientRect"] = state.clientRect;
  j["zOrder"] = static_cast<std::uint32_t>(state.zOrder);
  j["processId"] = identity_.processId;
  j["threadId"] = identity_.threadId;
  j["gwl_style"] = state.style;
  j["gwl_exstyle"] = state.exStyle;
  j["isDesktop"] = identity_.isDesktop != 0;
  j["isAltTabWindow"] = state.isAltTab;
  j["isApplicationFrameWindow"] = identity_.isApplicationFrameWindow != 0;
  j["isUWP"] = identity_.isUWP != 0;
  j["isCloaked"] = state.isCloaked;
  j["isVisible"] = state.isVisible;
  j["isFullframe"] = state.isFullFrame;
  j["trace"] = Traced();
  j["isUtilityWindow"] = utility;
  j["isWindowFullyInVirelithDisplay"] = inside;
  j["isZoomed"] = IsZoomed(identity_.hwnd);
  j["isIconic"] = IsIconic(identity_.hwnd);
  j["className"] = WideToUtf8(identity_.className);
  j["processName"] = WideToUtf8(identity_.processName);
  j["title"] = WideToUtf8(state.title);
  j["captureSession"] = sessionJson;
  j["captureMetrics"] = metrics;
  j["matchScope"] = Traced() ? ToString(GetTraceScope()) : std::string("N/A");
  return j;
}

}  // namespace paneforge
