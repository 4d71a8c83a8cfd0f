#include "sample_window.h"

#include <cmath>

#include "debug_print.h"
#include "w32/cmdline.h"
#include "w32/com.h"
#include "w32/errors.h"
#include "w32/module.h"
#include "w32/msgbox.h"
#include "w32/process.h"
#include "w32/thread.h"

namespace DesktopApp {

using namespace w32;

namespace {

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

void ThrowLastError() { throw hresult_error(HRESULT_FROM_WIN32(GetLastError())); }

void RegisterWindowClass(HINSTANCE instance) {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = SampleWindow::WndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, IDI_APPLICATION);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_WINDOW + 1));
  wc.lpszClassName = kClassName;
  wc.hIconSm = wc.hIcon;
  if (!RegisterClassExW(&wc)) ThrowLastError();
  registered = true;
}

// The window size for a client size under the window's current styles.
SIZE WindowSizeFor(HWND hwnd, int clientWidth, int clientHeight) {
  RECT r{0, 0, clientWidth, clientHeight};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)));
  return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace

SampleWindow::SampleWindow(std::shared_ptr<App> app) : thread_(GetCurrentThreadId()) {
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
  RegisterWindowClass(instance);
  RECT r{0, 0, 1920, 1080};
  AdjustWindowRectEx(&r, kStyle, FALSE, 0);
  if (!CreateWindowExW(0, kClassName, kAppTitle, kStyle, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                       r.bottom - r.top, nullptr, nullptr, instance, this))
    ThrowLastError();
  const bool allDisplays = metadata::IsApiContractPresent(u"Windows.Foundation.UniversalApiContract", 9);
  app_ = std::move(app);
  monitors_ = std::make_unique<MonitorList>(allDisplays);
  // The first monitor is mirrored without a name: the pause logic stays off for it.
  if (!monitors_->Entries().empty()) CaptureMonitorAt(0);
  SetPropW(m_window, kSpecialPositionProp, reinterpret_cast<HANDLE>(1));
  ShowWindow(m_window, SW_SHOWNORMAL);
  UpdateWindow(m_window);
  SetWindowPos(m_window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

SampleWindow::~SampleWindow() {
  *alive_ = false;
  if (auto item = closedItem_.lock()) wgc::GraphicsCaptureItem(item).Closed(closedToken_);
}

void SampleWindow::CaptureMonitorAt(std::size_t index) {
  auto entries = monitors_->Entries();
  if (index >= entries.size()) return;
  if (auto item = app_->TryStartCaptureFromMonitorHandle(entries[index].handle)) StartCaptureFromItem(item);
}

void SampleWindow::StartCaptureForDisplay(const std::u16string& displayName) {
  DebugPrint(u"Starting capture for monitor: %s\n", displayName.c_str());
  capturedDisplayName_ = displayName;
  auto entries = monitors_->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    DebugPrint(u"Monitor %d: %s\n", static_cast<int>(i), entries[i].name.c_str());
    if (entries[i].name != displayName) continue;
    capturedMonitor_ = entries[i].handle;
    if (MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST) == capturedMonitor_) {
      DebugPrint(u"SampleWindow: window is on captured monitor '%s'; deferring capture start\n", displayName.c_str());
      app_->StopCapture();
      paused_ = true;
      SetTitleForItem(displayName);
      return;
    }
    auto item = app_->TryStartCaptureFromMonitorHandle(capturedMonitor_);
    if (!item) {
      DebugPrint(u"SampleWindow: TryStartCaptureFromMonitorHandle returned null for '%s'\n", displayName.c_str());
      return;
    }
    paused_ = false;
    StartCaptureFromItem(item);
    return;
  }
  DebugPrint(u"SampleWindow: no monitor matched display name '%s'\n", displayName.c_str());
  capturedMonitor_ = nullptr;
}

void SampleWindow::StartCaptureFromItem(const wgc::GraphicsCaptureItem& item) {
  if (auto previous = closedItem_.lock()) wgc::GraphicsCaptureItem(previous).Closed(closedToken_);
  closedItem_ = item.impl();
  // The framework may raise Closed on any thread; the window and the capture belong to this one.
  std::weak_ptr<bool> alive = alive_;
  DWORD thread = thread_;
  closedToken_ = item.Closed([this, alive, thread] {
    dispatching::EnqueueOnDispatcher(thread, [this, alive] {
      if (auto a = alive.lock(); a && *a) OnCaptureItemClosed();
    });
  });
  SetTitleForItem(item.DisplayName());
  const wgc::SizeInt32 size = item.Size();
  if (size.Width > 0 && size.Height > 0) {
    aspectRatio_ = static_cast<double>(size.Width) / static_cast<double>(size.Height);
    const int clientWidth = static_cast<int>(std::lround(baseClientWidth_ * static_cast<double>(GetDpiForWindow(m_window)) / 96.0));
    const int clientHeight = static_cast<int>(clientWidth / aspectRatio_);
    SIZE s = WindowSizeFor(m_window, clientWidth, clientHeight);
    SetWindowPos(m_window, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void SampleWindow::SetTitleForItem(const std::u16string& name) {
  std::u16string title = kAppTitle;
  if (!name.empty()) title += u" - " + name;
  SetWindowTextW(m_window, title.c_str());
}

void SampleWindow::OnCaptureItemClosed() {
  app_->StopCapture();
  SetWindowTextW(m_window, kAppTitle);
}

void SampleWindow::OnCheckCapturePlacement() {
  if (!capturedMonitor_) return;
  HMONITOR current = MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST);
  if (current == capturedMonitor_ && !paused_) {
    DebugPrint(u"SampleWindow: pausing capture; window is on captured monitor\n");
    app_->StopCapture();
    paused_ = true;
  } else if (current != capturedMonitor_ && paused_) {
    DebugPrint(u"SampleWindow: resuming capture; window moved off captured monitor\n");
    paused_ = false;
    std::u16string name = capturedDisplayName_;
    StartCaptureForDisplay(name);
  }
}

void SampleWindow::OnSizing(WPARAM edge, RECT* r) {
  const double ratio = aspectRatio_;
  if (!(ratio > 0) || edge < WMSZ_LEFT || edge > WMSZ_BOTTOMRIGHT || !r) return;
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(m_window, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongW(m_window, GWL_EXSTYLE)));
  const int frameW = frame.right - frame.left, frameH = frame.bottom - frame.top;
  const int cw = (r->right - r->left) - frameW, ch = (r->bottom - r->top) - frameH;
  const bool widthLeads = edge == WMSZ_LEFT || edge == WMSZ_RIGHT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMRIGHT;
  int newW = cw, newH = ch;
  if (widthLeads)
    newH = static_cast<int>(cw / ratio);
  else
    newW = static_cast<int>(ch * ratio);
  const int w = newW + frameW, h = newH + frameH;
  switch (edge) {
    case WMSZ_LEFT:
      r->top = r->bottom - h;
      break;
    case WMSZ_RIGHT:
      r->bottom = r->top + h;
      break;
    case WMSZ_TOP:
      r->left = r->right - w;
      break;
    case WMSZ_BOTTOM:
      r->right = r->left + w;
      break;
    case WMSZ_TOPLEFT:
      r->left = r->right - w;
      r->top = r->bottom - h;
      break;
    case WMSZ_TOPRIGHT:
      r->right = r->left + w;
      r->top = r->bottom - h;
      break;
    case WMSZ_BOTTOMLEFT:
      r->left = r->right - w;
      r->bottom = r->top + h;
      break;
    case WMSZ_BOTTOMRIGHT:
      r->right = r->left + w;
      r->bottom = r->top + h;
      break;
    default:
      break;
  }
}

LRESULT SampleWindow::MessageHandler(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_WINDOWPOSCHANGED:
      PostMessageW(m_window, CheckCapturePlacement, 0, 0);
      return DefWindowProcW(m_window, message, wparam, lparam);
    case WM_DISPLAYCHANGE: {
      monitors_->Refresh();
      if (!capturedDisplayName_.empty()) {
        bool found = false;
        for (const auto& e : monitors_->Entries()) {
          if (e.name == capturedDisplayName_) {
            capturedMonitor_ = e.handle;
            found = true;
            break;
          }
        }
        if (!found) {
          DebugPrint(u"SampleWindow: captured display '%s' no longer present after topology change\n",
                     capturedDisplayName_.c_str());
          capturedMonitor_ = nullptr;
        }
      } else {
        capturedMonitor_ = nullptr;
      }
      PostMessageW(m_window, CheckCapturePlacement, 0, 0);
      return 0;
    }
    case WM_SIZING:
      OnSizing(wparam, reinterpret_cast<RECT*>(lparam));
      return TRUE;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lparam);
      if (r) SetWindowPos(m_window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case CheckCapturePlacement:
      OnCheckCapturePlacement();
      return 0;
    default:
      return DefWindowProcW(m_window, message, wparam, lparam);
  }
}

int Run(const std::u16string& commandLine) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (HRESULT hr = RoInitialize(RO_INIT_SINGLETHREADED); hr < 0) throw hresult_error(hr);
  if (!wgc::GraphicsCaptureSessionIsSupported()) {
    MessageBoxW(nullptr, u"Screen capture is not supported on this device for this release of Windows!", kAppTitle,
                MB_ICONERROR);
    RoUninitialize();
    return 1;
  }
  std::u16string displayName;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc)) {
    if (argc > 1) displayName = argv[1];
    LocalFree(argv);
  }
  dispatching::DispatcherQueueController controller;
  const dispatching::DispatcherQueueOptions options{sizeof(dispatching::DispatcherQueueOptions),
                                                    dispatching::DQTYPE_THREAD_CURRENT, dispatching::DQTAT_COM_NONE};
  if (HRESULT hr = dispatching::CreateDispatcherQueueController(options, &controller); hr < 0) throw hresult_error(hr);
  int code = 0;
  {
    composition::Compositor compositor;
    composition::ContainerVisual root = compositor.CreateContainerVisual();
    root.RelativeSizeAdjustment({1, 1});
    auto app = std::make_shared<App>(root);
    SampleWindow window(app);
    composition::DesktopWindowTarget target = composition::CreateDesktopWindowTarget(compositor, window.Handle(), true);
    target.Root(root);
    if (!displayName.empty()) window.StartCaptureForDisplay(displayName);

    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    code = static_cast<int>(msg.wParam);
    app->StopCapture();
  }
  controller.ShutdownQueueAsync().Completed([code] { PostQuitMessage(code); });
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  RoUninitialize();
  return static_cast<int>(msg.wParam);
}

}  // namespace DesktopApp
