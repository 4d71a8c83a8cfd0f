#include "still_card.h"

#include <cstring>
#include <iostream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quorvane/perception_support.h"
#include "virelith/support/stoppable_thread.h"
#include "w32/errors.h"
#include "w32/module.h"
#include "w32/msgbox.h"
#include "w32/thread.h"

namespace StillCard {

using namespace w32;

namespace {

constexpr const char* kClassName = "Xaml_WindowedPopupClass";

// Made from the scaled image at creation, deleted with the window.
HBITMAP g_bitmap = nullptr;

}  // namespace

ScopedThreadDpiAwareness::ScopedThreadDpiAwareness(DPI_AWARENESS_CONTEXT desired) {
  DPI_AWARENESS_CONTEXT current = GetThreadDpiAwarenessContext();
  if (AreDpiAwarenessContextsEqual(current, desired)) {
    OMB_LOG_INFO("Thread DPI awareness is already set to the desired context.");
    return;
  }
  DPI_AWARENESS_CONTEXT old = SetThreadDpiAwarenessContext(desired);
  if (old) {
    previous_ = old;
    changed_ = true;
    OMB_LOG_INFO("Thread DPI awareness successfully changed for the scope.");
  } else {
    OMB_LOG_ERROR("Failed to set thread DPI awareness to desired context (PER_MONITOR_AWARE_V2). Error: {}",
                  GetLastError());
  }
}

ScopedThreadDpiAwareness::~ScopedThreadDpiAwareness() {
  if (!changed_) return;
  try {
    if (SetThreadDpiAwarenessContext(previous_)) {
      OMB_LOG_INFO("Original thread DPI awareness successfully restored.");
    } else {
      OMB_LOG_ERROR("CRITICAL: Failed to restore original thread DPI awareness context. Error: {}", GetLastError());
    }
  } catch (...) {
  }
}

std::optional<Ombrivance::Utils::MonitorRect> SetupWindow(const std::string& windowName) {
  auto rect = Ombrivance::Utils::GetBuiltInMonitorRect();
  if (!rect) {
    OMB_LOG_ERROR("Failed to get monitor rect");
    return std::nullopt;
  }
  if (HWND hwnd = FindWindowA(nullptr, windowName.c_str()))
    SetWindowPos(hwnd, nullptr, rect->left, rect->top, rect->width, rect->height, SWP_NOZORDER | SWP_NOACTIVATE);
  return rect;
}

HBITMAP MatToBitmap(const cv::Mat& image) {
  cv::Mat bgr;
  if (image.channels() == 4) {
    cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
  } else if (image.channels() == 1) {
    cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
  } else {
    bgr = image.clone();
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = bgr.cols;
  info.bmiHeader.biHeight = -bgr.rows;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  // DIB rows are padded to four bytes; a Mat row of width * 3 bytes is not.
  const std::size_t rowBytes = static_cast<std::size_t>(bgr.cols) * 3;
  const std::size_t stride = (rowBytes + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(bgr.rows), 0);
  for (int y = 0; y < bgr.rows; ++y) std::memcpy(pixels.data() + stride * static_cast<std::size_t>(y), bgr.ptr(y), rowBytes);
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateDIBitmap(screen, &info.bmiHeader, CBM_INIT, pixels.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  return bitmap;
}

cv::Mat DecodeImage(const std::string& nativePath) {
  try {
    return cv::imread(nativePath, cv::IMREAD_COLOR);
  } catch (const std::exception& e) {
    std::string what = e.what();
    while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
    OMB_LOG_ERROR("Decoding {} failed: {}", nativePath, what);
    return {};
  }
}

namespace {

LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      const auto& params = *static_cast<const std::vector<std::string>*>(create->lpCreateParams);
      const std::string& windowName = params[0];
      const std::string& imagePath = params[1];
      OMB_LOG_INFO("Creating window");
      OMB_LOG_INFO("Loading image: {}, window name: {}", imagePath, windowName);
      // The path is the system's (a Windows path); the codec reads the machine's native form.
      cv::Mat image = DecodeImage(Ombrivance::Utils::NativePathOf(imagePath));
      if (image.empty()) {
        MessageBoxA(hwnd, "Failed to load image", "Error", MB_ICONERROR);
        return -1;
      }
      auto rect = SetupWindow(windowName);
      if (!rect) return -1;
      cv::resize(image, image, cv::Size(rect->width, rect->height), 0, 0, cv::INTER_LINEAR);
      g_bitmap = MatToBitmap(image);
      return 0;
    }
    case WM_PAINT: {
      OMB_LOG_INFO("Painting");
      if (!g_bitmap) return 0;
      PAINTSTRUCT ps{};
      HDC dc = BeginPaint(hwnd, &ps);
      HDC memory = CreateCompatibleDC(dc);
      HGDIOBJ old = SelectObject(memory, g_bitmap);
      BITMAP bm{};
      GetObjectA(ToGdiObject(g_bitmap), sizeof bm, &bm);
      BitBlt(dc, 0, 0, bm.bmWidth, bm.bmHeight, memory, 0, 0, SRCCOPY);
      SelectObject(memory, old);
      DeleteDC(memory);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      OMB_LOG_INFO("Destroying window");
      if (g_bitmap) {
        DeleteObject(g_bitmap);
        g_bitmap = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

}  // namespace

// No exception may unwind through the system's frames that called the procedure: one raised while
// the window is created fails the creation, any other ends that message's handling.
LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  try {
    return HandleMessage(hwnd, message, wParam, lParam);
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Window message {} failed: {}", message, e.what());
  } catch (...) {
    OMB_LOG_ERROR("Window message {} failed", message);
  }
  return message == WM_CREATE ? -1 : 0;
}

void StdinWatchThread(DWORD mainThreadId) {
  std::cin.get();  // a byte, the end of input or a read error alike
  PostThreadMessageW(mainThreadId, WM_QUIT, 0, 0);
}

bool DisplayImageFullscreen(const std::string& imagePath, const std::string& windowName) {
  ScopedThreadDpiAwareness dpi(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  std::vector<std::string> params{windowName, imagePath};
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetModuleHandleA(nullptr));
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  RegisterClassExA(&wc);
  HWND hwnd = CreateWindowExA(0, kClassName, windowName.c_str(), WS_POPUP | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &params);
  if (!hwnd) {
    OMB_LOG_ERROR("CreateWindowEx failed in DisplayImageFullscreen.");
    UnregisterClassA(kClassName, instance);
    return false;
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  DWORD mainThreadId = GetCurrentThreadId();
  paneforge::StoppableThread watcher([mainThreadId] { StdinWatchThread(mainThreadId); });
  MSG msg{};
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  DestroyWindow(hwnd);
  UnregisterClassA(kClassName, instance);
  watcher.Join();
  OMB_LOG_INFO("Done!");
  return true;
}

int Main(int argc, char** argv) {
  if (!Ombrivance::Utils::GetBuiltInMonitorRect()) {
    OMB_LOG_ERROR("Failed to get monitor rect");
    return 0;
  }
  if (argc < 3) {
    OMB_LOG_ERROR("Usage: {} <image_path> <window_name>", argc > 0 && argv[0] ? argv[0] : "");
    return 1;
  }
  bool ok = argc == 4 ? DisplaySlideshow(argv[1], argv[2], argv[3]) : DisplayImageFullscreen(argv[1], argv[2]);
  return ok ? 0 : 1;
}

}  // namespace StillCard
