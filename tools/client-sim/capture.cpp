#include "capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/texture_readback.h"
#include "desktop.h"
#include "w32/sim/write_file.h"
#include "w32/ctl/driverhost.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/strings.h"
#include "w32/thread.h"
#include "w32/window.h"

namespace clientsim {

namespace fs = std::filesystem;
using w32::ctl::Unity;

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

std::string MakeOutDir(const std::string& requested) {
  if (!requested.empty()) {
    std::error_code ec;
    fs::create_directories(requested, ec);
    if (ec) throw std::runtime_error("cannot create the output folder " + requested);
    return fs::absolute(requested).string();
  }
  std::string tmpl = (fs::temp_directory_path() / "client-sim-frames-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create an output folder");
  return tmpl;
}

namespace {

template <class Pred>
bool WaitReal(Pred p, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + guard; std::chrono::steady_clock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p();
}

// One capture the client holds: the window id and its texture.
struct Held {
  int id = -1;
  std::string title;
  w32::ID3D11Texture2D* texture = nullptr;
  bool virtualMonitor = false;
};

}  // namespace

void CaptureAndWrite(const Exports& pf, const Scenario& scenario, const OwnWindows& own,
                     w32::ID3D11Device* device, Unity::ClientThread& mainThread, Unity::ClientThread& renderThread,
                     PFRenderEventFunc renderEvent, bool haveDriver, const std::string& outDir,
                     bool keepCapturing) {
  std::vector<Held> held;
  std::map<std::uint64_t, int> idByHandle;
  int desktopInVD = -1;
  std::map<int, Listed> listed;
  {
    std::lock_guard lk(g_received.mutex);
    listed = g_listed;
  }
  // A desktop's title is its monitor's GDI name.
  const std::string vdName = VirtualMonitorGdiName();
  for (const auto& [id, l] : listed) {
    if (l.what == "window") idByHandle[l.handle] = id;
    if (l.what == "desktop" && desktopInVD < 0 && !vdName.empty()) {
      std::string title;
      mainThread.run([&, id = id] {
        PFBstr b = pf.RurGetWindowTitle(id);
        title = b ? w32::ToUtf8(std::u16string(b)) : std::string();
        w32::SysFreeString(b);
      });
      if (title == vdName) desktopInVD = id;
    }
  }
  mainThread.run([&] { pf.RurSetWindowFrameCopiedCallback(&OnFrameCopied); });

  for (const auto& w : own.windows()) {
    auto it = idByHandle.find(reinterpret_cast<std::uintptr_t>(w.hwnd));
    if (it == idByHandle.end()) {
      std::printf("[capture] window \"%s\" was not listed by the plug-in\n", w.entry->title.c_str());
      continue;
    }
    w32::D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<w32::UINT>(w.width);
    d.Height = static_cast<w32::UINT>(w.height);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.BindFlags = w32::D3D11_BIND_SHADER_RESOURCE;
    Held h{it->second, w.entry->title};
    if (w32::FAILED(device->CreateTexture2D(&d, nullptr, &h.texture))) {
      std::printf("[capture] no texture for window %d\n", h.id);
      continue;
    }
    bool created = false;
    mainThread.run([&] {
      created = pf.RurWindowCreateCapture(h.id);
      if (created) {
        pf.RurSetWindowTexturePtr(h.id, h.texture);
        pf.RurWindowStartCapture(h.id, false);
      }
    });
    std::printf("[capture] window %d \"%s\" %dx%d: capture %s\n", h.id, h.title.c_str(), w.width, w.height,
                created ? "started" : "not created");
    held.push_back(h);
  }

  // In a session the user's programs' windows are captured like any window: the texture takes the
  // size the engine's capture reports.
  if (keepCapturing)
    for (const auto& [id, l] : listed) {
      if (l.what != "window") continue;
      w32::DWORD owner = 0;
      w32::GetWindowThreadProcessId(reinterpret_cast<w32::HWND>(static_cast<std::uintptr_t>(l.handle)), &owner);
      if (owner == 0 || owner == w32::GetCurrentProcessId()) continue;
      Held h{id, l.title};
      int width = 0, height = 0;
      bool created = false;
      mainThread.run([&, id = id] {
        created = pf.RurWindowCreateCapture(id);
        if (!created) return;
        width = pf.RurGetWindowTextureWidth(id);
        height = pf.RurGetWindowTextureHeight(id);
        if (width <= 0 || height <= 0) return;
        w32::D3D11_TEXTURE2D_DESC d{};
        d.Width = static_cast<w32::UINT>(width);
        d.Height = static_cast<w32::UINT>(height);
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = w32::DXGI_FORMAT_B8G8R8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.BindFlags = w32::D3D11_BIND_SHADER_RESOURCE;
        if (w32::FAILED(device->CreateTexture2D(&d, nullptr, &h.texture))) return;
        pf.RurSetWindowTexturePtr(id, h.texture);
        pf.RurWindowStartCapture(id, false);
      });
      std::printf("[capture] window %d \"%s\" of pid %u %dx%d: capture %s\n", id, l.title.c_str(),
                  static_cast<unsigned>(owner), width, height, h.texture ? "started" : "not created");
      if (h.texture) held.push_back(h);
    }

  if (desktopInVD >= 0) {
    Held h{desktopInVD, "virtual monitor"};
    h.virtualMonitor = true;
    int width = 0, height = 0;
    mainThread.run([&] {
      if (pf.RurWindowCreateCapture(h.id)) {
        width = pf.RurGetWindowTextureWidth(h.id);
        height = pf.RurGetWindowTextureHeight(h.id);
        h.texture = static_cast<w32::ID3D11Texture2D*>(pf.RurCreateSharedTexture(0, width, height));
        if (h.texture) {
          pf.RurSetWindowTexturePtr(h.id, h.texture);
          pf.RurWindowStartCapture(h.id, false);
        }
      }
    });
    std::printf("[capture] virtual monitor desktop %d %dx%d: %s\n", h.id, width, height,
                h.texture ? "shared texture Global\\VirelithDevozeVDD0" : "no shared texture");
    if (h.texture) {
      held.push_back(h);
      if (haveDriver) {
        w32::ctl::DriverHost::SendRemote(R"({"cmd":"assign","connector":0})");
        for (const auto& frame : scenario.frames) {
          auto before = nlohmann::json::parse(w32::ctl::DriverHost::SendRemote(R"({"cmd":"waitFinished","connector":0,"count":0,"guardMs":0})"));
          std::uint64_t finished = before.value("finished", std::uint64_t{0});
          auto shown = w32::ctl::DriverHost::SendRemote(PresentCommand(frame, width, height));
          auto done = nlohmann::json::parse(w32::ctl::DriverHost::SendRemote(
              nlohmann::json{{"cmd", "waitFinished"}, {"connector", 0}, {"count", finished + 1}}.dump()));
          std::printf("[capture] driver host presented a frame on the virtual monitor: %s, finished %s\n",
                      shown.c_str(), done.value("ok", false) ? "yes" : "no");
        }
      }
    }
  } else {
    std::printf("[capture] no desktop on the virtual monitor\n");
  }

  // The windows' frames come once their sessions have started.
  const int windows = static_cast<int>(std::count_if(held.begin(), held.end(), [](const Held& h) { return !h.virtualMonitor; }));
  WaitReal([&] { return w32::ctl::Wgc::liveCounts().sessions >= windows; });
  for (const auto& w : own.windows()) {
    int pools = 0;
    WaitReal([&] { return (pools = w32::ctl::Wgc::present(w.hwnd)) > 0; });
    std::printf("[capture] window \"%s\" presented its content to %d capture(s)\n", w.entry->title.c_str(), pools);
  }
  w32::ctl::Wgc::waitIdle();
  int events = 0;
  WaitReal([&] {
    Unity::renderEvent(renderEvent, 1, renderThread);
    ++events;
    for (const auto& h : held)
      if (CopiedCount(h.id) == 0) return false;
    return true;
  });
  std::printf("[render] %d render events for the captures\n", events);

  // In a session the launcher presents to the virtual monitor: its texture is read once the
  // presented frame has replaced the texture's first content.
  if (keepCapturing)
    for (const auto& h : held) {
      if (!h.virtualMonitor) continue;
      std::vector<std::uint8_t> first;
      int width = 0, height = 0;
      mainThread.run([&] { first = tools::ReadBackTexture(device, h.texture, &width, &height); });
      WaitReal([&] {
        Unity::renderEvent(renderEvent, 1, renderThread);
        std::vector<std::uint8_t> now;
        mainThread.run([&] { now = tools::ReadBackTexture(device, h.texture, &width, &height); });
        return !now.empty() && now != first;
      });
    }

  nlohmann::json index{{"windows", nlohmann::json::array()}};
  for (const auto& h : held) {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    mainThread.run([&] { bgra = tools::ReadBackTexture(device, h.texture, &width, &height); });
    const std::string name = h.virtualMonitor ? "virtual-monitor.png" : fmt::format("window-{}.png", h.id);
    const std::string path = (fs::path(outDir) / name).string();
    const bool written = !bgra.empty() && WritePng(path, bgra, width, height);
    std::printf("[capture] %s %d (%d copies) -> %s%s\n", h.virtualMonitor ? "virtual monitor" : "window", h.id,
                CopiedCount(h.id), path.c_str(), written ? "" : " (not written)");
    nlohmann::json entry{{"id", h.id}, {"title", h.title}, {"file", name}, {"width", width}, {"height", height}};
    if (h.virtualMonitor) {
      entry["presented"] = haveDriver && !scenario.frames.empty();
      index["virtualMonitor"] = entry;
    } else {
      index["windows"].push_back(entry);
    }
  }
  if (!w32::sim::WriteFileWhole((fs::path(outDir) / "index.json").string(), index.dump(2) + "\n"))
    std::fprintf(stderr, "[client-sim] could not write %s/index.json\n", outDir.c_str());

  std::printf("[client-sim] output folder: %s\n", outDir.c_str());
  // In a session the captures run on until the client closes.
  if (keepCapturing) return;
  mainThread.run([&] {
    for (const auto& h : held) pf.RurWindowStopCapture(h.id);
    pf.RurSetWindowFrameCopiedCallback(nullptr);
  });
  for (auto& h : held)
    if (h.texture) h.texture->Release();
}

}  // namespace clientsim
