#include "capture.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "w32/ctl/window_content.h"
#include "w32/sim/proc.h"
#include "w32/thread.h"
#include "w32/window.h"

namespace clientsim {

std::vector<std::uint8_t> RenderContent(const WindowContent& content, int width, int height) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  if (!content.image.empty()) {
    cv::Mat img = cv::imread(content.image, cv::IMREAD_UNCHANGED);
    if (img.empty()) throw std::runtime_error("cannot read the image " + content.image);
    cv::Mat bgra;
    if (img.channels() == 4) bgra = img;
    else if (img.channels() == 3) cv::cvtColor(img, bgra, cv::COLOR_BGR2BGRA);
    else cv::cvtColor(img, bgra, cv::COLOR_GRAY2BGRA);
    if (bgra.depth() != CV_8U) bgra.convertTo(bgra, CV_8U, 1.0 / 257.0);
    cv::resize(bgra, bgra, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    for (int y = 0; y < height; ++y) std::memcpy(px.data() + static_cast<std::size_t>(y) * width * 4, bgra.ptr(y), width * 4);
    return px;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool second = false;
      if (content.pattern == "checker") second = ((x / content.cell) + (y / content.cell)) % 2 != 0;
      else if (content.pattern == "stripes") second = (y / content.cell) % 2 != 0;
      const auto& c = second ? content.color2 : content.color1;
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  return px;
}

namespace {

w32::LRESULT OwnWindowProc(w32::HWND h, w32::UINT m, w32::WPARAM w, w32::LPARAM l) {
  return w32::DefWindowProcW(h, m, w, l);
}

}  // namespace

OwnWindows::OwnWindows(const std::vector<WindowEntry>& entries) {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::string error;
  // `entries` is read only until `done`, while this constructor waits.
  thread_ = std::thread([&] {
    w32::SetThreadDescription(w32::GetCurrentThread(), u"client windows");
    {
      std::lock_guard lk(mutex);
      try {
        for (const auto& e : entries) {
          if (!e.capture) continue;
          const std::u16string cls = w32::sim::Widen(e.className.empty() ? "ClientSimWindow" : e.className);
          w32::WNDCLASSEXW wc{};
          wc.cbSize = sizeof wc;
          wc.lpfnWndProc = &OwnWindowProc;
          wc.lpszClassName = cls.c_str();
          w32::RegisterClassExW(&wc);  // a class named twice stays registered once
          const int width = e.right - e.left, height = e.bottom - e.top;
          w32::HWND h = w32::CreateWindowExW(0, cls.c_str(), w32::sim::Widen(e.title).c_str(),
                                             w32::WS_OVERLAPPEDWINDOW | w32::WS_VISIBLE, e.left, e.top, width, height,
                                             nullptr, nullptr, nullptr, nullptr);
          if (!h) throw std::runtime_error("cannot create the window \"" + e.title + "\"");
          w32::ctl::Image img;
          img.width = width;
          img.height = height;
          img.bgra = RenderContent(e.content, width, height);
          w32::ctl::WindowContent::set(h, std::move(img));
          made_.push_back({&e, h, width, height});
        }
      } catch (const std::exception& ex) {
        error = ex.what();
      }
      threadId_ = w32::GetCurrentThreadId();
      done = true;
      // Under the lock: the waiter returns, and destroys `ready`, only once this call is over.
      ready.notify_all();
    }
    w32::MSG msg;
    while (w32::GetMessageW(&msg, nullptr, 0, 0) > 0) w32::DispatchMessageW(&msg);
    for (const auto& m : made_) w32::DestroyWindow(m.hwnd);
  });
  std::unique_lock lk(mutex);
  ready.wait(lk, [&] { return done; });
  if (!error.empty()) {
    lk.unlock();
    w32::PostThreadMessageW(threadId_, w32::WM_QUIT, 0, 0);
    thread_.join();
    throw std::runtime_error(error);
  }
}

OwnWindows::~OwnWindows() {
  if (thread_.joinable()) {
    w32::PostThreadMessageW(threadId_, w32::WM_QUIT, 0, 0);
    thread_.join();
  }
}

std::vector<std::uint8_t> ReadBack(w32::ID3D11Device* device, w32::ID3D11Texture2D* texture, int* width,
                                   int* height) {
  w32::D3D11_TEXTURE2D_DESC d{};
  texture->GetDesc(&d);
  w32::D3D11_TEXTURE2D_DESC sd = d;
  sd.Usage = w32::D3D11_USAGE_STAGING;
  sd.BindFlags = 0;
  sd.MiscFlags = 0;
  sd.CPUAccessFlags = w32::D3D11_CPU_ACCESS_READ;
  w32::ComPtr<w32::ID3D11Texture2D> staging;
  if (w32::FAILED(device->CreateTexture2D(&sd, nullptr, staging.GetAddressOf()))) return {};
  w32::ComPtr<w32::ID3D11DeviceContext> ctx;
  device->GetImmediateContext(ctx.GetAddressOf());
  ctx->CopyResource(staging.Get(), texture);
  w32::D3D11_MAPPED_SUBRESOURCE m{};
  if (w32::FAILED(ctx->Map(staging.Get(), 0, w32::D3D11_MAP_READ, 0, &m))) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(d.Width) * d.Height * 4);
  for (w32::UINT y = 0; y < d.Height; ++y)
    std::memcpy(out.data() + static_cast<std::size_t>(y) * d.Width * 4,
                static_cast<const std::uint8_t*>(m.pData) + static_cast<std::size_t>(y) * m.RowPitch, d.Width * 4);
  ctx->Unmap(staging.Get(), 0);
  *width = static_cast<int>(d.Width);
  *height = static_cast<int>(d.Height);
  return out;
}

bool WritePng(const std::string& path, const std::vector<std::uint8_t>& bgra, int width, int height) {
  cv::Mat img(height, width, CV_8UC4, const_cast<std::uint8_t*>(bgra.data()));
  try {
    return cv::imwrite(path, img);
  } catch (const cv::Exception&) {
    return false;
  }
}

std::string PresentCommand(const PresentedFrame& frame, int width, int height) {
  nlohmann::json rects = nlohmann::json::array();
  for (const auto& r : frame.rects) rects.push_back({r.left, r.top, r.right, r.bottom, r.color});
  nlohmann::json cmd{{"cmd", "present"}, {"connector", 0}, {"width", width}, {"height", height},
                     {"fill", frame.fill}, {"rects", rects}};
  return cmd.dump();
}

}  // namespace clientsim
