// The desktop app's top-most mirror window and its placement rules.
#pragma once

#include <memory>
#include <string>

#include "app.h"
#include "desktop_window.h"
#include "monitor_list.h"

namespace DesktopApp {

inline constexpr const char16_t* kClassName = u"Virelith.DesktopApp";
inline constexpr const char16_t* kSpecialPositionProp = u"DesktopAppSpecialPosition";
inline constexpr w32::UINT CheckCapturePlacement = w32::WM_APP + 1;

// The top-most mirror window: keeps its client area at the content's aspect ratio and pauses the
// capture of a named monitor while it sits on that monitor.
class SampleWindow : public DesktopWindow<SampleWindow> {
 public:
  explicit SampleWindow(std::shared_ptr<App> app);
  ~SampleWindow();

  w32::HWND Handle() const { return m_window; }
  void StartCaptureForDisplay(const std::u16string& displayName);
  void CaptureMonitorAt(std::size_t index);
  void StartCaptureFromItem(const w32::wgc::GraphicsCaptureItem& item);
  void SetTitleForItem(const std::u16string& name);
  void OnCaptureItemClosed();
  w32::LRESULT MessageHandler(w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) override;

  bool Paused() const { return paused_; }
  w32::HMONITOR CapturedMonitor() const { return capturedMonitor_; }
  const MonitorList& Monitors() const { return *monitors_; }

 private:
  void OnCheckCapturePlacement();
  void OnSizing(w32::WPARAM edge, w32::RECT* rect);

  std::shared_ptr<App> app_;
  std::unique_ptr<MonitorList> monitors_;
  std::weak_ptr<w32::wgc::ItemImpl> closedItem_;
  w32::wgc::event_token closedToken_;
  double aspectRatio_ = 16.0 / 9.0;
  int baseClientWidth_ = 1200;
  w32::HMONITOR capturedMonitor_ = nullptr;
  std::u16string capturedDisplayName_;
  bool paused_ = false;
  w32::DWORD thread_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The program: start-up, the message loop and the dispatcher queue's shutdown; the exit code.
int Run(const std::u16string& commandLine);

}  // namespace DesktopApp
