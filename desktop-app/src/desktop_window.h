// The window-procedure bridge of the desktop app's window classes.
#pragma once

#include <exception>

#include "w32/window.h"

namespace DesktopApp {

// Ties a window handle to its object: at WM_NCCREATE the handle goes into the object and the
// object into the window's user data; from then on the object's MessageHandler gets every message.
template <typename T>
struct DesktopWindow {
  static T* GetThisFromHandle(w32::HWND const window) noexcept {
    return reinterpret_cast<T*>(w32::GetWindowLongPtrW(window, w32::GWLP_USERDATA));
  }

  static w32::LRESULT WndProc(w32::HWND const window, w32::UINT const message, w32::WPARAM const wparam,
                              w32::LPARAM const lparam) noexcept {
    if (message == w32::WM_NCCREATE) {
      auto cs = reinterpret_cast<w32::CREATESTRUCTW*>(lparam);
      T* that = static_cast<T*>(cs->lpCreateParams);
      that->m_window = window;
      w32::SetWindowLongPtrW(window, w32::GWLP_USERDATA, reinterpret_cast<w32::LONG_PTR>(that));
    } else if (T* that = GetThisFromHandle(window)) {
      // An error while a message is handled ends the program (noexcept).
      return that->MessageHandler(message, wparam, lparam);
    }
    return w32::DefWindowProcW(window, message, wparam, lparam);
  }

  virtual w32::LRESULT MessageHandler(w32::UINT const message, w32::WPARAM const wparam, w32::LPARAM const lparam) {
    return w32::DefWindowProcW(m_window, message, wparam, lparam);
  }

 protected:
  ~DesktopWindow() = default;
  w32::HWND m_window = nullptr;
};

}  // namespace DesktopApp
