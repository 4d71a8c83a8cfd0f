// The message loop and window lifecycle the input threads share: their hooks and window procedures
// run inside the loop, which ends with WM_QUIT.
#pragma once

#include <optional>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/window.h"

namespace paneforge {

inline void RunMessageLoop() {
  w32::MSG msg;
  while (w32::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    w32::TranslateMessage(&msg);
    w32::DispatchMessageW(&msg);
  }
}

// WM_CREATE keeps the creation parameter as user data; WM_CLOSE destroys the window and WM_DESTROY
// ends the loop, each with its warning. nullopt for every other message.
inline std::optional<w32::LRESULT> HandleWindowLifecycle(w32::HWND hwnd, w32::UINT msg, w32::LPARAM lParam,
                                                         const char* closeWarning, const char* destroyWarning) {
  switch (msg) {
    case w32::WM_CREATE: {
      auto* cs = reinterpret_cast<w32::CREATESTRUCTW*>(lParam);
      w32::SetWindowLongPtrW(hwnd, w32::GWLP_USERDATA, reinterpret_cast<w32::LONG_PTR>(cs->lpCreateParams));
      return 0;
    }
    case w32::WM_CLOSE:
      vlog::warn("{}", closeWarning);
      w32::DestroyWindow(hwnd);
      return 0;
    case w32::WM_DESTROY:
      vlog::warn("{}", destroyWarning);
      w32::PostQuitMessage(0);
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace paneforge
