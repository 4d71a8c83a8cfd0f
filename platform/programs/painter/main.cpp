// w32painter: owns one top-level window and paints it through BeginPaint, as a program of the
// user's would, for tests that read the window from another process.
//
//   w32painter <width> <height> [seed]
//
// The window (class "W32Painter", at 100, 100) paints the pattern pixel (x, y) = B x, G y,
// R x + y + seed, A 0xff over its client area. Once shown and painted it prints "hwnd <value>".
// Then each line of standard input is a command, answered by "ok" once done (or "error <text>"):
//   paint <seed>      repaint with another seed
//   resize <w> <h>    new window size, then repaint
//   flood <count>     repaints that often, the seed alternating between 0 and 128
//   destroy           DestroyWindow
//   exit              ends the program
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "w32/gdi.h"
#include "w32/thread.h"
#include "w32/window.h"

using namespace w32;

namespace {

constexpr UINT kCommand = WM_APP + 1;
int g_seed = 0;

void Paint(HWND hwnd) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT c{};
  GetClientRect(hwnd, &c);
  const int w = c.right, h = c.bottom;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = w > 0 && h > 0 ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  if (bmp && bits) {
    auto* px = static_cast<std::uint8_t*>(bits);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = px + (static_cast<std::size_t>(y) * w + x) * 4;
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x + y + g_seed);
        p[3] = 0xff;
      }
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    DeleteObject(bmp);
  }
  DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

LRESULT Proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_PAINT) {
    Paint(hwnd);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

void Reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Paints now what is pending.
void Repaint(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, FALSE);
  UpdateWindow(hwnd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: w32painter <width> <height> [seed]\n");
    return 2;
  }
  const int width = std::stoi(argv[1]), height = std::stoi(argv[2]);
  if (argc > 3) g_seed = std::stoi(argv[3]);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Proc;
  wc.lpszClassName = u"W32Painter";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_WINDOW + 1));
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, u"W32Painter", u"painter", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, width, height,
                              nullptr, nullptr, nullptr, nullptr);
  if (!hwnd) {
    std::fprintf(stderr, "w32painter: no window\n");
    return 1;
  }
  UpdateWindow(hwnd);
  Reply("hwnd " + std::to_string(reinterpret_cast<std::uintptr_t>(hwnd)));

  const DWORD main = GetCurrentThreadId();
  std::thread reader([main] {
    std::string line;
    while (std::getline(std::cin, line)) PostThreadMessageW(main, kCommand, 0, reinterpret_cast<LPARAM>(new std::string(line)));
    PostThreadMessageW(main, kCommand, 0, reinterpret_cast<LPARAM>(new std::string("exit")));
  });
  reader.detach();

  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd || msg.message != kCommand) {
      DispatchMessageW(&msg);
      continue;
    }
    std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(msg.lParam));
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "exit") break;
    if (cmd == "paint") {
      in >> g_seed;
      Repaint(hwnd);
      Reply("ok");
    } else if (cmd == "resize") {
      int w = 0, h = 0;
      in >> w >> h;
      SetWindowPos(hwnd, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
      Repaint(hwnd);
      Reply("ok");
    } else if (cmd == "flood") {
      int count = 0;
      in >> count;
      for (int i = 0; i < count; ++i) {
        g_seed = i % 2 ? 128 : 0;
        Repaint(hwnd);
      }
      Reply("ok");
    } else if (cmd == "destroy") {
      Reply(DestroyWindow(hwnd) ? "ok" : "error DestroyWindow");
    } else {
      Reply("error unknown command " + cmd);
    }
  }
  return 0;
}
