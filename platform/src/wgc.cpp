#include "w32/wgc.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "internal/d3d11_internal.h"
#include "internal/display_broadcast.h"
#include "internal/window_content_internal.h"
#include "w32/clock.h"
#include "internal/wgc_internal.h"
#include "w32/composition.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/module.h"
#include "w32/process.h"
#include "w32/thread.h"
#include "w32/sim/inject.h"
#include "w32/strings.h"
#include "w32/window.h"

namespace w32 {

hresult_error::hresult_error(HRESULT code, std::u16string message)
    : code_(code), message_(std::move(message)) {
  what_ = fmt::format("0x{:08x} {}", static_cast<std::uint32_t>(code_), ToUtf8(message_));
}

namespace wgc {

struct DeviceImpl {
  ComPtr<ID3D11Device> device;
};

struct ItemImpl {
  bool monitor = false;
  std::uintptr_t key = 0;
  // Frames follow the content by themselves: another process's window, or a monitor.
  bool follow = false;
  std::mutex mutex;
  std::map<std::int64_t, std::function<void()>> closedHandlers;
  bool closed = false;
};

struct PoolImpl;

struct FrameImpl {
  SizeInt32 content;
  ComPtr<ID3D11Texture2D> surface;
  std::vector<RectInt32> dirty;
  std::int64_t time = 0;
  std::weak_ptr<PoolImpl> pool;
  bool taken = false;
  bool closed = false;
  ~FrameImpl();
  void Release();
};

struct SessionImpl {
  std::mutex mutex;
  std::weak_ptr<PoolImpl> pool;
  std::shared_ptr<ItemImpl> item;
  bool started = false;
  bool closed = false;
  bool cursor = true;
  bool border = true;
};

// A free-threaded pool's own thread, as Windows raises such a pool's events on a worker of its own:
// a handler held in the app's code holds up no other pool. Its state is under the pool threads'
// one mutex (PoolThreads below).
struct PoolThread {
  std::condition_variable wake;
  int raises = 0;      // frames that entered the pool and whose FrameArrived is still to come
  bool started = false;
  bool busy = false;
  bool stop = false;   // the pool is closed or gone: the thread ends after the raise in hand
  bool ended = false;  // it runs nothing again: it has returned, or parks at exit
  int inHandler = 0;
  std::thread::id id;
};

struct PoolImpl : std::enable_shared_from_this<PoolImpl> {
  ~PoolImpl();
  std::mutex mutex;
  std::shared_ptr<DeviceImpl> device;
  DirectXPixelFormat format = DirectXPixelFormat::B8G8R8A8UIntNormalized;
  std::int32_t buffers = 1;
  SizeInt32 size;
  std::deque<std::shared_ptr<FrameImpl>> queue;
  int held = 0;
  std::map<std::int64_t, Direct3D11CaptureFramePool::FrameArrivedHandler> handlers;
  bool closed = false;
  std::shared_ptr<SessionImpl> session;
  DWORD dispatcherTid = 0;  // Create: events on this thread's dispatcher queue
  std::optional<std::uint64_t> followed;  // the content signature of the last frame it followed
  std::vector<ComPtr<ID3D11Texture2D>> spare;  // buffers back from released frames
  const std::shared_ptr<PoolThread> thread = std::make_shared<PoolThread>();
};

namespace {

struct Framework {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool busy = false;
  bool started = false;  // the framework thread runs (detached: it lives to process exit)
  std::vector<std::weak_ptr<PoolImpl>> pools;
  std::vector<std::weak_ptr<SessionImpl>> sessions;
  std::vector<std::weak_ptr<ItemImpl>> items;
  std::vector<SizeInt32> poolSizes;
  std::atomic<int> frames{0};
  std::atomic<std::int64_t> nextToken{1};
  bool supported = true;
  bool follow = true;  // items of other processes' windows and of monitors follow their content
  std::atomic<std::int64_t> pollNs{16'666'667};  // the primary monitor's refresh period
  std::atomic<bool> exiting{false};  // the process is ending: the thread takes no further work
  std::thread::id thread;            // the framework thread, once started
  pid_t process = 0;                 // the process it runs in (a forked child has none)
  bool ended = false;                // it has left its last task at exit and runs nothing again
  int inHandler = 0;                 // the thread runs an app's handler (Closed)
  std::atomic<bool> endHooked{false};
};

Framework& F() {
  static auto* f = new Framework;  // lives to process exit with its thread
  return *f;
}

// The threads of the free-threaded pools, started at a pool's first frame. A pool's destructor
// takes this mutex, so no pool is let go under it.
struct PoolThreads {
  std::mutex mutex;
  std::condition_variable changed;  // a thread went idle, into or out of a handler, or ended
  std::vector<std::shared_ptr<PoolThread>> running;
  bool exiting = false;
  pid_t process = 0;
};

PoolThreads& T() {
  static auto* t = new PoolThreads;  // lives to process exit with the threads
  return *t;
}

bool FollowingLocked();
void FollowContent();

// At the module's end (after the program's exit code) the framework's threads, its own and the
// pools', end as a process's other threads are gone before its DLLs detach: each finishes the
// task in hand and takes no other. One inside an app's handler is not waited for, as Windows would
// not wait for the thread either (the handler may wait for the exiting thread): past the handler
// it touches only the layer's tables, which are never destroyed. One that does not end otherwise
// is left behind after a real-time guard.
void EndAtExit() {
  auto& f = F();
  auto& t = T();
  const auto self = std::this_thread::get_id();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  {
    std::lock_guard lk(t.mutex);
    t.exiting = true;
    for (auto& th : t.running) th->wake.notify_all();
  }
  {
    std::unique_lock lk(f.mutex);
    f.exiting = true;
    f.cv.notify_all();
    // Not when called from a handler on the thread itself, nor in a forked child (it has none).
    if (self != f.thread && f.process == ::getpid())
      f.cv.wait_until(lk, guard, [&] { return f.ended || f.inHandler > 0; });
  }
  std::unique_lock lk(t.mutex);
  if (t.process != ::getpid()) return;
  t.changed.wait_until(lk, guard, [&] {
    return std::all_of(t.running.begin(), t.running.end(), [&](const std::shared_ptr<PoolThread>& th) {
      return th->ended || th->inHandler > 0 || th->id == self;
    });
  });
}

void HookEnd() {
  if (!F().endHooked.exchange(true)) AtModuleEnd(&EndAtExit);
}

// Where the thread counts the app's handlers it is in: the framework's thread or a pool's.
struct HandlerCount {
  std::mutex* mutex = nullptr;
  std::condition_variable* changed = nullptr;
  int* count = nullptr;
};
thread_local HandlerCount t_handlers;

// Marks the thread as running an app's handler for the scope's life.
struct InAppHandler {
  HandlerCount c = t_handlers;
  InAppHandler() { Count(1); }
  ~InAppHandler() { Count(-1); }
  void Count(int d) const {
    if (!c.count) return;
    {
      std::lock_guard lk(*c.mutex);
      *c.count += d;
    }
    c.changed->notify_all();
  }
};

void Post(std::function<void()> task) {
  HookEnd();
  auto& f = F();
  std::lock_guard lk(f.mutex);
  if (!f.started) {
    f.started = true;
    std::thread framework([] {
      auto& fw = F();
      t_handlers = {&fw.mutex, &fw.cv, &fw.inHandler};
      std::unique_lock lk(fw.mutex);
      for (;;) {
        if (fw.exiting) {
          fw.ended = true;
          fw.cv.notify_all();
          fw.cv.wait(lk, [] { return false; });  // the process's end takes the thread
        }
        if (fw.tasks.empty() && FollowingLocked()) {
          // Content is looked at once per refresh of the monitor (real time, as the display runs).
          if (!fw.cv.wait_for(lk, std::chrono::nanoseconds(fw.pollNs.load()),
                              [&] { return !fw.tasks.empty() || fw.exiting; })) {
            fw.busy = true;
            lk.unlock();
            try {
              FollowContent();
            } catch (...) {
            }
            lk.lock();
            fw.busy = false;
            fw.cv.notify_all();
            continue;
          }
        }
        fw.cv.wait(lk, [&] { return !fw.tasks.empty() || fw.exiting; });
        if (fw.exiting) continue;
        auto t = std::move(fw.tasks.front());
        fw.tasks.pop_front();
        fw.busy = true;
        lk.unlock();
        try {
          t();
        } catch (...) {
          // A handler's failure stays with the handler.
        }
        lk.lock();
        fw.busy = false;
        fw.cv.notify_all();
      }
    });
    f.thread = framework.get_id();
    f.process = ::getpid();
    framework.detach();
  }
  f.tasks.push_back(std::move(task));
  f.cv.notify_all();
}

std::uintptr_t Key(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }

void ThrowIfInjected(std::string_view call) {
  if (auto code = sim::Injected(call)) throw hresult_error(static_cast<HRESULT>(*code), u"injected failure");
}

SizeInt32 CurrentContentSize(const ItemImpl& item) {
  if (item.monitor) {
    if (auto img = detail::LocalMonitorImage(reinterpret_cast<HMONITOR>(item.key))) return {img->width, img->height};
    // A monitor's composition (or presented frames) covers its whole rectangle; all displays their union.
    if (!item.key)
      return {GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (GetMonitorInfoW(reinterpret_cast<HMONITOR>(item.key), &mi))
      return {mi.rcMonitor.right - mi.rcMonitor.left, mi.rcMonitor.bottom - mi.rcMonitor.top};
    return {};
  }
  HWND hwnd = reinterpret_cast<HWND>(item.key);
  if (auto info = detail::WindowContentInfo(hwnd)) return {info->width, info->height};
  if (auto fr = detail::WindowFrameOf(hwnd)) return {fr->window.right - fr->window.left, fr->window.bottom - fr->window.top};
  // Nothing painted: the class background over the window's rectangle.
  RECT r{};
  if (GetWindowRect(hwnd, &r)) return {r.right - r.left, r.bottom - r.top};
  return {};
}

// A surface of the pool's buffer size: a buffer the pool got back from an earlier frame when it
// fits, else a new one.
ComPtr<ID3D11Texture2D> BufferSurface(ID3D11Device* device, SizeInt32 size, DirectXPixelFormat format,
                                      ComPtr<ID3D11Texture2D> reuse) {
  if (!device || size.Width <= 0 || size.Height <= 0) return nullptr;
  if (reuse) {
    D3D11_TEXTURE2D_DESC d{};
    reuse->GetDesc(&d);
    if (d.Width == static_cast<UINT>(size.Width) && d.Height == static_cast<UINT>(size.Height) &&
        d.Format == static_cast<DXGI_FORMAT>(format))
      return reuse;
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(size.Width);
  desc.Height = static_cast<UINT>(size.Height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = static_cast<DXGI_FORMAT>(format);
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  ComPtr<ID3D11Texture2D> tex;
  if (device->CreateTexture2D(&desc, nullptr, tex.GetAddressOf()) < 0) return nullptr;
  return tex;
}

// Fills a surface with `copy`'s rows (each `width` pixels apart in the source) and zeroes the
// rest of the buffer: one pass over the surface's memory.
void FillSurface(ID3D11Texture2D* tex, SizeInt32 size, int width, int height,
                 const std::function<void(const std::function<void(const std::uint8_t*)>&)>& source) {
  sim::d3d::FillTextureBytes(tex, [&](std::uint8_t* dst, UINT pitch, std::size_t bytes) {
    const int w = std::clamp(width, 0, size.Width), h = std::clamp(height, 0, size.Height);
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    source([&](const std::uint8_t* px) {
      for (int y = 0; y < h; ++y) {
        std::uint8_t* out = dst + static_cast<std::size_t>(y) * pitch;
        std::memcpy(out, px + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4, row);
        if (row < pitch) std::memset(out + row, 0, pitch - row);
      }
    });
    const std::size_t filled = static_cast<std::size_t>(h) * pitch;
    if (filled < bytes) std::memset(dst + filled, 0, bytes - filled);
  });
}

ComPtr<ID3D11Texture2D> MakeSurface(ID3D11Device* device, SizeInt32 size, DirectXPixelFormat format,
                                    const std::optional<sim::Image>& pixels, ComPtr<ID3D11Texture2D> reuse = nullptr) {
  auto tex = BufferSurface(device, size, format, std::move(reuse));
  if (!tex) return nullptr;
  FillSurface(tex.Get(), size, pixels ? pixels->width : 0, pixels ? pixels->height : 0,
              [&](const std::function<void(const std::uint8_t*)>& put) {
                if (pixels) put(pixels->bgra.data());
              });
  return tex;
}

// Makes a frame's surface in the pool's size for one pool.
using SurfaceMaker =
    std::function<ComPtr<ID3D11Texture2D>(ID3D11Device*, SizeInt32, DirectXPixelFormat, ComPtr<ID3D11Texture2D> reuse)>;

// Raises FrameArrived on the pool's handlers, on the pool's thread or the app's dispatcher.
void RaiseFrameArrived(const std::shared_ptr<PoolImpl>& p, bool onApp) {
  std::vector<Direct3D11CaptureFramePool::FrameArrivedHandler> handlers;
  {
    std::lock_guard pl(p->mutex);
    if (p->closed) return;
    for (auto& [t, h] : p->handlers) handlers.push_back(h);
  }
  Direct3D11CaptureFramePool sender(p);
  InAppHandler inHandler;
  for (auto& h : handlers) {
    if (onApp) {
      h(sender);  // on the app's thread an error is the app's, as with any of its handlers
      continue;
    }
    try {
      h(sender);
    } catch (...) {
    }
  }
}

// The pool's thread raises FrameArrived once per frame, in order; it ends once the pool is closed
// or gone and the raise in hand is over.
void RunPoolThread(std::shared_ptr<PoolThread> th, std::weak_ptr<PoolImpl> pool) {
  auto& t = T();
  t_handlers = {&t.mutex, &t.changed, &th->inHandler};
  std::unique_lock lk(t.mutex);
  for (;;) {
    th->wake.wait(lk, [&] { return th->raises > 0 || th->stop || t.exiting; });
    if (t.exiting) {
      th->ended = true;
      t.changed.notify_all();
      th->wake.wait(lk, [] { return false; });  // the process's end takes the thread
    }
    if (th->stop) break;
    --th->raises;
    th->busy = true;
    lk.unlock();
    if (auto p = pool.lock()) {
      try {
        RaiseFrameArrived(p, false);
      } catch (...) {
      }
    }  // the pool may go here: its destructor takes the lock
    lk.lock();
    th->busy = false;
    t.changed.notify_all();
  }
  std::erase(t.running, th);
  th->ended = true;
  t.changed.notify_all();
}

// One more FrameArrived for the pool's thread to raise; the thread starts at the pool's first.
void RaiseOnPoolThread(const std::shared_ptr<PoolImpl>& p) {
  HookEnd();
  auto& t = T();
  const auto& th = p->thread;
  std::lock_guard lk(t.mutex);
  if (t.exiting || th->stop) return;
  ++th->raises;
  if (!th->started) {
    std::thread worker(&RunPoolThread, th, std::weak_ptr<PoolImpl>(p));
    th->started = true;
    th->id = worker.get_id();
    t.running.push_back(th);
    t.process = ::getpid();
    worker.detach();
  }
  th->wake.notify_all();
}

// The pool's thread ends after the raise in hand (never waited for: it may be in the app's
// handler, or be the caller).
void EndPoolThread(PoolThread& th) {
  std::lock_guard lk(T().mutex);
  th.stop = true;
  th.wake.notify_all();
}

// The frame enters the pool at once, as the compositor fills the pool's buffer whatever the app's
// handler does; FrameArrived is then raised on the pool's own thread (a free-threaded pool) or in
// the message loop of the thread that made it.
void Deliver(const std::shared_ptr<PoolImpl>& p, SurfaceMaker surface, SizeInt32 content, std::vector<RectInt32> dirty,
             std::int64_t time) {
  DWORD dispatcher = 0;
  std::deque<std::shared_ptr<FrameImpl>> dropped;  // released after the pool's lock: they give buffers back
  {
    std::lock_guard pl(p->mutex);
    if (p->closed || !p->device) return;
    dispatcher = p->dispatcherTid;
    int capacity = p->buffers - p->held;
    if (capacity <= 0) return;  // every buffer is held by the app: the frame is dropped
    auto fr = std::make_shared<FrameImpl>();
    fr->content = content;
    ComPtr<ID3D11Texture2D> reuse;
    if (!p->spare.empty()) {
      reuse = std::move(p->spare.back());
      p->spare.pop_back();
    }
    fr->surface = surface(p->device->device.Get(), p->size, p->format, std::move(reuse));
    fr->dirty = std::move(dirty);
    fr->time = time;
    fr->pool = p;
    F().frames.fetch_add(1);
    // A queued frame not yet taken gives its buffer to the newer one.
    while (static_cast<int>(p->queue.size()) >= capacity) {
      dropped.push_back(std::move(p->queue.front()));
      p->queue.pop_front();
    }
    p->queue.push_back(std::move(fr));
  }
  if (dispatcher)
    dispatching::EnqueueOnDispatcher(dispatcher, [p] { RaiseFrameArrived(p, true); });
  else
    RaiseOnPoolThread(p);
}

std::int64_t FrameTime() { return steady_clock::now().time_since_epoch().count() / 100; }

// The started, open pools capturing one item (any item when `match` is null).
std::vector<std::shared_ptr<PoolImpl>> StartedPools(const std::function<bool(const ItemImpl&)>& match) {
  auto& f = F();
  std::vector<std::shared_ptr<PoolImpl>> targets;
  std::lock_guard lk(f.mutex);
  for (auto& w : f.pools) {
    auto p = w.lock();
    if (!p) continue;
    std::lock_guard pl(p->mutex);
    if (p->closed || !p->session) continue;
    std::lock_guard sl(p->session->mutex);
    auto& item = p->session->item;
    if (!p->session->started || p->session->closed || !item || !match(*item)) continue;
    {
      std::lock_guard il(item->mutex);
      if (item->closed) continue;
    }
    targets.push_back(p);
  }
  return targets;
}

int PresentTo(bool monitor, std::uintptr_t key, sim::WgcFrame frame) {
  auto targets = StartedPools([&](const ItemImpl& i) { return i.monitor == monitor && i.key == key; });
  std::optional<sim::Image> pixels = frame.pixels;
  if (!pixels) pixels = monitor ? detail::MonitorImage(reinterpret_cast<HMONITOR>(key))
                                : detail::WindowImage(reinterpret_cast<HWND>(key));
  SizeInt32 content = frame.contentSize ? *frame.contentSize
                                        : (pixels ? SizeInt32{pixels->width, pixels->height} : SizeInt32{});
  std::vector<RectInt32> dirty = frame.dirty ? *frame.dirty : std::vector<RectInt32>{{0, 0, content.Width, content.Height}};
  const std::int64_t time = FrameTime();
  for (auto& p : targets)
    Deliver(p,
            [pixels](ID3D11Device* d, SizeInt32 size, DirectXPixelFormat format, ComPtr<ID3D11Texture2D> reuse) {
              return MakeSurface(d, size, format, pixels, std::move(reuse));
            },
            content, dirty, time);
  return static_cast<int>(targets.size());
}

// Raises Closed on the items of one window or monitor; their pools get no further frames.
void CloseItems(bool monitor, std::uintptr_t key) {
  std::vector<std::shared_ptr<ItemImpl>> items;
  {
    std::lock_guard lk(F().mutex);
    for (auto& w : F().items)
      if (auto i = w.lock(); i && i->monitor == monitor && i->key == key) items.push_back(i);
  }
  for (auto& i : items) {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard il(i->mutex);
      if (i->closed) continue;
      i->closed = true;
      for (auto& [t, h] : i->closedHandlers) handlers.push_back(h);
    }
    Post([handlers] {
      InAppHandler inHandler;
      for (auto& h : handlers) {
        try {
          h();
        } catch (...) {
        }
      }
    });
  }
}

bool FollowingLocked() {
  auto& f = F();
  if (!f.follow || f.exiting) return false;
  for (auto& w : f.items)
    if (auto i = w.lock(); i && i->follow) {
      std::lock_guard il(i->mutex);
      if (!i->closed) return true;
    }
  return false;
}

// A window's own content goes straight from its shared pixels into the frame's surface: one copy.
ComPtr<ID3D11Texture2D> SurfaceFromWindow(ID3D11Device* device, SizeInt32 size, DirectXPixelFormat format, HWND hwnd,
                                          ComPtr<ID3D11Texture2D> reuse) {
  auto tex = BufferSurface(device, size, format, std::move(reuse));
  if (!tex) return nullptr;
  sim::d3d::FillTextureBytes(tex.Get(), [&](std::uint8_t* dst, UINT pitch, std::size_t bytes) {
    int h = 0;
    std::size_t row = 0;
    detail::ReadWindowContent(hwnd, [&](const std::uint8_t* px, const detail::ContentInfo& info) {
      const int w = std::clamp(info.width, 0, size.Width);
      h = std::clamp(info.height, 0, size.Height);
      row = static_cast<std::size_t>(w) * 4;
      for (int y = 0; y < h; ++y) {
        std::uint8_t* out = dst + static_cast<std::size_t>(y) * pitch;
        std::memcpy(out, px + static_cast<std::size_t>(y) * static_cast<std::size_t>(info.width) * 4, row);
        if (row < pitch) std::memset(out + row, 0, pitch - row);
      }
    });
    const std::size_t filled = static_cast<std::size_t>(h) * pitch;
    if (filled < bytes) std::memset(dst + filled, 0, bytes - filled);
  });
  return tex;
}

// One look at the followed items: a window gone in its own process closes its items; a started
// pool whose content changed since its last frame gets a frame with the content's size.
void FollowContent() {
  if (F().exiting) return;
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 0)
    F().pollNs = 1'000'000'000 / static_cast<std::int64_t>(mode.dmDisplayFrequency);
  std::vector<std::shared_ptr<ItemImpl>> items;
  {
    std::lock_guard lk(F().mutex);
    for (auto& w : F().items)
      if (auto i = w.lock(); i && i->follow && !i->monitor) items.push_back(i);
  }
  for (auto& i : items) {
    bool closed = false;
    {
      std::lock_guard il(i->mutex);
      closed = i->closed;
    }
    if (!closed && !IsWindow(reinterpret_cast<HWND>(i->key))) CloseItems(false, i->key);
  }
  auto pools = StartedPools([](const ItemImpl& i) { return i.follow; });
  std::map<std::pair<bool, std::uintptr_t>, std::optional<std::uint64_t>> signatures;
  for (auto& p : pools) {
    std::shared_ptr<ItemImpl> item;
    {
      std::lock_guard pl(p->mutex);
      if (!p->session) continue;
      std::lock_guard sl(p->session->mutex);
      item = p->session->item;
    }
    if (!item) continue;
    const auto key = std::make_pair(item->monitor, item->key);
    if (!signatures.count(key)) {
      if (item->monitor) {
        signatures[key] = detail::MonitorSignature(reinterpret_cast<HMONITOR>(item->key));
      } else if (auto info = detail::WindowContentInfo(reinterpret_cast<HWND>(item->key))) {
        signatures[key] = info->generation << 1 | 1;
      } else {
        // Nothing painted: the class background over the window's rectangle.
        RECT r{};
        GetWindowRect(reinterpret_cast<HWND>(item->key), &r);
        signatures[key] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.right - r.left)) << 33) ^
                          (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.bottom - r.top)) << 1);
      }
    }
    const auto sig = signatures[key];
    if (!sig) continue;
    {
      std::lock_guard pl(p->mutex);
      if (p->followed == sig) continue;
      p->followed = sig;
    }
    const std::int64_t time = FrameTime();
    HWND hwnd = reinterpret_cast<HWND>(item->key);
    std::optional<detail::ContentInfo> info = item->monitor ? std::nullopt : detail::WindowContentInfo(hwnd);
    if (info) {
      const SizeInt32 content{info->width, info->height};
      Deliver(p,
              [hwnd](ID3D11Device* d, SizeInt32 size, DirectXPixelFormat format, ComPtr<ID3D11Texture2D> reuse) {
                return SurfaceFromWindow(d, size, format, hwnd, std::move(reuse));
              },
              content, {{0, 0, content.Width, content.Height}}, time);
      continue;
    }
    std::optional<sim::Image> pixels = item->monitor ? detail::MonitorImage(reinterpret_cast<HMONITOR>(item->key))
                                                     : detail::WindowImage(hwnd);
    if (!pixels) continue;
    const SizeInt32 content{pixels->width, pixels->height};
    Deliver(p,
            [pixels](ID3D11Device* d, SizeInt32 size, DirectXPixelFormat format, ComPtr<ID3D11Texture2D> reuse) {
              return MakeSurface(d, size, format, pixels, std::move(reuse));
            },
            content, {{0, 0, content.Width, content.Height}}, time);
  }
}

struct Interop final : IGraphicsCaptureItemInterop {
  HRESULT QueryInterface(REFIID riid, void** pp) override {
    if (!pp) return E_POINTER;
    if (riid == IUnknown::kIID || riid == IGraphicsCaptureItemInterop::kIID) {
      *pp = static_cast<IGraphicsCaptureItemInterop*>(this);
      return S_OK;
    }
    *pp = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Create(bool monitor, std::uintptr_t key, GraphicsCaptureItem* result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (auto code = sim::Injected(monitor ? "CreateForMonitor" : "CreateForWindow", reinterpret_cast<void*>(key)))
      return static_cast<HRESULT>(*code);
    if (!monitor && (!key || (!IsWindow(reinterpret_cast<HWND>(key)) &&
                              !detail::WindowImage(reinterpret_cast<HWND>(key)))))
      return E_INVALIDARG;
    // A monitor's item closes when its monitor leaves the desktop.
    if (monitor && key) detail::WatchDisplayChanges();
    auto item = std::make_shared<ItemImpl>();
    item->monitor = monitor;
    item->key = key;
    DWORD owner = 0;
    if (!monitor) GetWindowThreadProcessId(reinterpret_cast<HWND>(key), &owner);
    item->follow = monitor ? key != 0 : owner != 0 && owner != GetCurrentProcessId();
    {
      std::lock_guard lk(F().mutex);
      F().items.push_back(item);
    }
    if (item->follow) Post([] {});  // the framework thread starts looking at the content
    *result = GraphicsCaptureItem(item);
    return S_OK;
  }
  HRESULT CreateForWindow(HWND window, GraphicsCaptureItem* result) override { return Create(false, Key(window), result); }
  HRESULT CreateForMonitor(HMONITOR monitor, GraphicsCaptureItem* result) override {
    return Create(true, Key(monitor), result);
  }
};

Interop g_interop;

}  // namespace

PoolImpl::~PoolImpl() { EndPoolThread(*thread); }

FrameImpl::~FrameImpl() {
  Release();
  F().frames.fetch_sub(1);
}

void FrameImpl::Release() {
  if (closed) return;
  closed = true;
  auto p = pool.lock();
  if (!p) {
    surface = nullptr;
    return;
  }
  // The buffer goes back to the pool unless the app still holds its surface.
  bool sole = false;
  if (surface) {
    surface->AddRef();
    sole = surface->Release() == 1;
  }
  std::lock_guard pl(p->mutex);
  if (taken && p->held > 0) --p->held;
  if (sole && !p->closed && static_cast<int>(p->spare.size()) < p->buffers) p->spare.push_back(std::move(surface));
  surface = nullptr;
}

HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* dxgiDevice, IDirect3DDevice* result) {
  if (!result) return E_POINTER;
  *result = IDirect3DDevice();
  if (auto code = sim::Injected("CreateDirect3D11DeviceFromDXGIDevice")) return static_cast<HRESULT>(*code);
  if (!dxgiDevice) return E_INVALIDARG;
  auto impl = std::make_shared<DeviceImpl>();
  HRESULT hr = dxgiDevice->QueryInterface(iid_of<ID3D11Device>(), reinterpret_cast<void**>(impl->device.GetAddressOf()));
  if (hr < 0) return hr;
  *result = IDirect3DDevice(impl);
  return S_OK;
}

HRESULT GetDXGIInterfaceFromObject(const IDirect3DDevice& device, REFIID iid, void** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  if (!device || !device.impl()->device) return E_INVALIDARG;
  return device.impl()->device->QueryInterface(iid, result);
}

HRESULT GetActivationFactory(const std::u16string& className, REFIID iid, void** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  if (auto code = sim::Injected("GetActivationFactory", ToUtf8(className))) return static_cast<HRESULT>(*code);
  constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);
  {
    std::lock_guard lk(F().mutex);
    if (!F().supported) return kClassNotRegistered;
  }
  if (className != u"Windows.Graphics.Capture.GraphicsCaptureItem") return kClassNotRegistered;
  return g_interop.QueryInterface(iid, factory);
}

bool GraphicsCaptureSessionIsSupported() {
  std::lock_guard lk(F().mutex);
  return F().supported;
}

// --- Items ---------------------------------------------------------------------------------------
SizeInt32 GraphicsCaptureItem::Size() const {
  if (!impl_) throw hresult_error(E_POINTER);
  return CurrentContentSize(*impl_);
}

std::u16string GraphicsCaptureItem::DisplayName() const {
  if (!impl_) throw hresult_error(E_POINTER);
  // A monitor's item is named by its GDI device name; windows and all displays have none here.
  if (!impl_->monitor || !impl_->key) return {};
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(reinterpret_cast<HMONITOR>(impl_->key), &mi)) return {};
  return std::u16string(mi.szDevice);
}

event_token GraphicsCaptureItem::Closed(std::function<void()> handler) const {
  if (!impl_) throw hresult_error(E_POINTER);
  event_token t{F().nextToken.fetch_add(1)};
  std::lock_guard lk(impl_->mutex);
  impl_->closedHandlers[t.value] = std::move(handler);
  return t;
}

void GraphicsCaptureItem::Closed(event_token token) const {
  if (!impl_) return;
  std::lock_guard lk(impl_->mutex);
  impl_->closedHandlers.erase(token.value);
}

// --- Frames --------------------------------------------------------------------------------------
SizeInt32 Direct3D11CaptureFrame::ContentSize() const {
  if (!impl_ || impl_->closed) throw hresult_error(RO_E_CLOSED);
  return impl_->content;
}
ComPtr<ID3D11Texture2D> Direct3D11CaptureFrame::Surface() const {
  if (!impl_ || impl_->closed) throw hresult_error(RO_E_CLOSED);
  return impl_->surface;
}
std::vector<RectInt32> Direct3D11CaptureFrame::DirtyRegions() const {
  if (!impl_ || impl_->closed) throw hresult_error(RO_E_CLOSED);
  return impl_->dirty;
}
std::int64_t Direct3D11CaptureFrame::SystemRelativeTime() const {
  if (!impl_ || impl_->closed) throw hresult_error(RO_E_CLOSED);
  return impl_->time;
}
void Direct3D11CaptureFrame::Close() {
  if (impl_) impl_->Release();
}

// --- Sessions ------------------------------------------------------------------------------------
void GraphicsCaptureSession::StartCapture() {
  if (!impl_) throw hresult_error(E_POINTER);
  ThrowIfInjected("StartCapture");
  {
    std::lock_guard lk(impl_->mutex);
    if (impl_->closed) throw hresult_error(RO_E_CLOSED);
    impl_->started = true;
  }
  Post([] {});  // a followed item's first frame comes at the framework's next look
}
bool GraphicsCaptureSession::IsCursorCaptureEnabled() const {
  if (!impl_) throw hresult_error(E_POINTER);
  std::lock_guard lk(impl_->mutex);
  if (impl_->closed) throw hresult_error(RO_E_CLOSED);
  return impl_->cursor;
}
void GraphicsCaptureSession::IsCursorCaptureEnabled(bool value) {
  if (!impl_) throw hresult_error(E_POINTER);
  std::lock_guard lk(impl_->mutex);
  if (impl_->closed) throw hresult_error(RO_E_CLOSED);
  impl_->cursor = value;
}
bool GraphicsCaptureSession::IsBorderRequired() const {
  if (!impl_) throw hresult_error(E_POINTER);
  std::lock_guard lk(impl_->mutex);
  if (impl_->closed) throw hresult_error(RO_E_CLOSED);
  return impl_->border;
}
void GraphicsCaptureSession::IsBorderRequired(bool value) {
  if (!impl_) throw hresult_error(E_POINTER);
  std::lock_guard lk(impl_->mutex);
  if (impl_->closed) throw hresult_error(RO_E_CLOSED);
  impl_->border = value;
}
void GraphicsCaptureSession::Close() {
  if (!impl_) return;
  ThrowIfInjected("GraphicsCaptureSession::Close");
  std::lock_guard lk(impl_->mutex);
  impl_->closed = true;
}

// --- Frame pools ---------------------------------------------------------------------------------
Direct3D11CaptureFramePool Direct3D11CaptureFramePool::CreateFreeThreaded(const IDirect3DDevice& device,
                                                                         DirectXPixelFormat format,
                                                                         std::int32_t numberOfBuffers, SizeInt32 size) {
  ThrowIfInjected("CreateFreeThreaded");
  if (!device || numberOfBuffers < 1 || size.Width <= 0 || size.Height <= 0) throw hresult_error(E_INVALIDARG);
  auto p = std::make_shared<PoolImpl>();
  p->device = device.impl();
  p->format = format;
  p->buffers = numberOfBuffers;
  p->size = size;
  std::lock_guard lk(F().mutex);
  F().pools.push_back(p);
  F().poolSizes.push_back(size);
  return Direct3D11CaptureFramePool(p);
}

Direct3D11CaptureFramePool Direct3D11CaptureFramePool::Create(const IDirect3DDevice& device, DirectXPixelFormat format,
                                                             std::int32_t numberOfBuffers, SizeInt32 size) {
  ThrowIfInjected("Direct3D11CaptureFramePool::Create");
  DWORD tid = GetCurrentThreadId();
  if (!dispatching::HasDispatcherQueue(tid))
    throw hresult_error(RPC_E_WRONG_THREAD, u"The calling thread has no dispatcher queue.");
  auto pool = CreateFreeThreaded(device, format, numberOfBuffers, size);
  std::lock_guard lk(pool.impl_->mutex);
  pool.impl_->dispatcherTid = tid;
  return pool;
}

void Direct3D11CaptureFramePool::Recreate(const IDirect3DDevice& device, DirectXPixelFormat format,
                                          std::int32_t numberOfBuffers, SizeInt32 size) {
  if (!impl_) throw hresult_error(E_POINTER);
  ThrowIfInjected("Recreate");
  if (!device || numberOfBuffers < 1 || size.Width <= 0 || size.Height <= 0) throw hresult_error(E_INVALIDARG);
  std::deque<std::shared_ptr<FrameImpl>> dropped;
  {
    std::lock_guard lk(impl_->mutex);
    if (impl_->closed) throw hresult_error(RO_E_CLOSED);
    impl_->device = device.impl();
    impl_->format = format;
    impl_->buffers = numberOfBuffers;
    impl_->size = size;
    dropped.swap(impl_->queue);
    impl_->spare.clear();
  }
  std::lock_guard lk(F().mutex);
  F().poolSizes.push_back(size);
}

Direct3D11CaptureFrame Direct3D11CaptureFramePool::TryGetNextFrame() {
  if (!impl_) throw hresult_error(E_POINTER);
  std::lock_guard lk(impl_->mutex);
  if (impl_->closed) throw hresult_error(RO_E_CLOSED);
  if (sim::Injected("TryGetNextFrame")) return nullptr;
  if (impl_->queue.empty()) return nullptr;
  auto fr = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  fr->taken = true;
  ++impl_->held;
  return Direct3D11CaptureFrame(fr);
}

event_token Direct3D11CaptureFramePool::FrameArrived(FrameArrivedHandler handler) {
  if (!impl_) throw hresult_error(E_POINTER);
  event_token t{F().nextToken.fetch_add(1)};
  std::lock_guard lk(impl_->mutex);
  impl_->handlers[t.value] = std::move(handler);
  return t;
}

void Direct3D11CaptureFramePool::FrameArrived(event_token token) {
  if (!impl_) return;
  std::lock_guard lk(impl_->mutex);
  impl_->handlers.erase(token.value);
}

GraphicsCaptureSession Direct3D11CaptureFramePool::CreateCaptureSession(const GraphicsCaptureItem& item) {
  if (!impl_) throw hresult_error(E_POINTER);
  if (!item) throw hresult_error(E_INVALIDARG);
  auto s = std::make_shared<SessionImpl>();
  s->pool = impl_;
  s->item = item.impl();
  {
    std::lock_guard lk(impl_->mutex);
    if (impl_->closed) throw hresult_error(RO_E_CLOSED);
    impl_->session = s;
  }
  std::lock_guard lk(F().mutex);
  F().sessions.push_back(s);
  return GraphicsCaptureSession(s);
}

void Direct3D11CaptureFramePool::Close() {
  if (!impl_) return;
  ThrowIfInjected("Direct3D11CaptureFramePool::Close");
  std::deque<std::shared_ptr<FrameImpl>> dropped;
  std::shared_ptr<SessionImpl> session;
  {
    std::lock_guard lk(impl_->mutex);
    impl_->closed = true;
    dropped.swap(impl_->queue);
    impl_->handlers.clear();
    impl_->session = nullptr;
  }
  EndPoolThread(*impl_->thread);
}

}  // namespace wgc

namespace detail {

int WgcPresent(HWND hwnd, sim::WgcFrame frame) { return wgc::PresentTo(false, reinterpret_cast<std::uintptr_t>(hwnd), std::move(frame)); }
int WgcPresentMonitor(HMONITOR monitor, sim::WgcFrame frame) {
  return wgc::PresentTo(true, reinterpret_cast<std::uintptr_t>(monitor), std::move(frame));
}

void WgcCloseItem(HWND hwnd) { wgc::CloseItems(false, reinterpret_cast<std::uintptr_t>(hwnd)); }
void WgcCloseMonitorItems(HMONITOR monitor) { wgc::CloseItems(true, reinterpret_cast<std::uintptr_t>(monitor)); }

void WgcSetFollowContent(bool follow) {
  std::lock_guard lk(wgc::F().mutex);
  wgc::F().follow = follow;
}

void WgcSetSupported(bool supported) {
  std::lock_guard lk(wgc::F().mutex);
  wgc::F().supported = supported;
}

bool WgcWaitIdle() {
  auto& f = wgc::F();
  auto& t = wgc::T();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto frameworkIdle = [&] { return f.tasks.empty() && !f.busy; };
  // The framework's tasks hand frames to the pools' threads: idle once both are at once.
  for (;;) {
    {
      std::unique_lock lk(f.mutex);
      if (!f.cv.wait_until(lk, guard, frameworkIdle)) return false;
    }
    {
      std::unique_lock lk(t.mutex);
      if (!t.changed.wait_until(lk, guard, [&] {
            return std::all_of(t.running.begin(), t.running.end(), [](const std::shared_ptr<wgc::PoolThread>& th) {
              return !th->busy && (th->raises == 0 || th->stop);
            });
          }))
        return false;
    }
    std::lock_guard lk(f.mutex);
    if (frameworkIdle()) return true;
  }
}

sim::WgcCounts WgcLiveCounts() {
  sim::WgcCounts c;
  std::lock_guard lk(wgc::F().mutex);
  for (auto& w : wgc::F().pools)
    if (auto p = w.lock()) {
      std::lock_guard pl(p->mutex);
      if (!p->closed) ++c.pools;
    }
  for (auto& w : wgc::F().sessions)
    if (auto s = w.lock()) {
      std::lock_guard sl(s->mutex);
      if (!s->closed) ++c.sessions;
    }
  c.frames = wgc::F().frames.load();
  return c;
}

std::vector<wgc::SizeInt32> WgcPoolSizes() {
  std::lock_guard lk(wgc::F().mutex);
  return wgc::F().poolSizes;
}

void WgcReset() {
  std::lock_guard lk(wgc::F().mutex);
  wgc::F().supported = true;
  wgc::F().follow = true;
  wgc::F().poolSizes.clear();
  std::erase_if(wgc::F().pools, [](auto& w) { return w.expired(); });
  std::erase_if(wgc::F().sessions, [](auto& w) { return w.expired(); });
  std::erase_if(wgc::F().items, [](auto& w) { return w.expired(); });
}

}  // namespace detail
}  // namespace w32
