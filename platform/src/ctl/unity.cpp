#include "w32/ctl/unity.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

#include "w32/sim/threadlabel.h"

namespace w32::ctl {

namespace {

struct GuidLess {
  bool operator()(const UnityInterfaceGUID& a, const UnityInterfaceGUID& b) const {
    return std::pair(a.m_GUIDHigh, a.m_GUIDLow) < std::pair(b.m_GUIDHigh, b.m_GUIDLow);
  }
};

struct Client {
  std::mutex mutex;
  std::map<UnityInterfaceGUID, IUnityInterface*, GuidLess> registry;
  std::map<UnityInterfaceGUID, bool, GuidLess> absent;
  std::vector<IUnityGraphicsDeviceEventCallback> callbacks;
  std::vector<UnityInterfaceGUID> lookups;
  INT32 renderer = kUnityGfxRendererD3D11;
  ID3D11Device* device = nullptr;
};

Client& C() {
  static Client* c = new Client;
  return *c;
}

IUnityInterface* Lookup(std::uint64_t high, std::uint64_t low) {
  Client& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  UnityInterfaceGUID g{high, low};
  c.lookups.push_back(g);
  if (auto a = c.absent.find(g); a != c.absent.end() && a->second) return nullptr;
  auto it = c.registry.find(g);
  return it == c.registry.end() ? nullptr : it->second;
}

void Register(std::uint64_t high, std::uint64_t low, IUnityInterface* ptr) {
  Client& c = C();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.registry[UnityInterfaceGUID{high, low}] = ptr;
}

IUnityInterfaces gInterfaces{
    [](UnityInterfaceGUID g) { return Lookup(g.m_GUIDHigh, g.m_GUIDLow); },
    [](UnityInterfaceGUID g, IUnityInterface* p) { Register(g.m_GUIDHigh, g.m_GUIDLow, p); },
    [](std::uint64_t h, std::uint64_t l) { return Lookup(h, l); },
    [](std::uint64_t h, std::uint64_t l, IUnityInterface* p) { Register(h, l, p); },
};

IUnityGraphics gGraphics = [] {
  IUnityGraphics g{};
  g.GetRenderer = [] {
    std::lock_guard<std::mutex> lock(C().mutex);
    return static_cast<UnityGfxRenderer>(C().renderer);
  };
  g.RegisterDeviceEventCallback = [](IUnityGraphicsDeviceEventCallback cb) {
    std::lock_guard<std::mutex> lock(C().mutex);
    if (cb && std::find(C().callbacks.begin(), C().callbacks.end(), cb) == C().callbacks.end())
      C().callbacks.push_back(cb);
  };
  g.UnregisterDeviceEventCallback = [](IUnityGraphicsDeviceEventCallback cb) {
    std::lock_guard<std::mutex> lock(C().mutex);
    auto& v = C().callbacks;
    v.erase(std::remove(v.begin(), v.end(), cb), v.end());
  };
  g.ReserveEventIDRange = [](int count) {
    static int next = 0;
    std::lock_guard<std::mutex> lock(C().mutex);
    int first = next;
    next += count;
    return first;
  };
  return g;
}();

IUnityGraphicsD3D11 gGraphicsD3D11 = [] {
  IUnityGraphicsD3D11 g{};
  g.GetDevice = [] {
    std::lock_guard<std::mutex> lock(C().mutex);
    return C().device;
  };
  return g;
}();

void ResetLocked(Client& c) {
  c.registry.clear();
  c.absent.clear();
  c.callbacks.clear();
  c.lookups.clear();
  c.renderer = kUnityGfxRendererD3D11;
  c.device = nullptr;
  c.registry[UnityGuidOf<IUnityGraphics>()] = &gGraphics;
  c.registry[UnityGuidOf<IUnityGraphicsD3D11>()] = &gGraphicsD3D11;
}

struct Init {
  Init() {
    std::lock_guard<std::mutex> lock(C().mutex);
    ResetLocked(C());
  }
} gInit;

}  // namespace

void Unity::reset() {
  std::lock_guard<std::mutex> lock(C().mutex);
  ResetLocked(C());
}

IUnityInterfaces* Unity::interfaces() { return &gInterfaces; }
IUnityGraphics* Unity::graphics() { return &gGraphics; }
IUnityGraphicsD3D11* Unity::graphicsD3D11() { return &gGraphicsD3D11; }

void Unity::setAbsent(UnityInterfaceGUID guid, bool absent) {
  std::lock_guard<std::mutex> lock(C().mutex);
  C().absent[guid] = absent;
}

void Unity::registerInterface(UnityInterfaceGUID guid, IUnityInterface* ptr) { Register(guid.m_GUIDHigh, guid.m_GUIDLow, ptr); }

void Unity::setRenderer(INT32 renderer) {
  std::lock_guard<std::mutex> lock(C().mutex);
  C().renderer = renderer;
}

void Unity::setDevice(ID3D11Device* device) {
  std::lock_guard<std::mutex> lock(C().mutex);
  C().device = device;
}

std::vector<IUnityGraphicsDeviceEventCallback> Unity::callbacks() {
  std::lock_guard<std::mutex> lock(C().mutex);
  return C().callbacks;
}

std::vector<UnityInterfaceGUID> Unity::lookups() {
  std::lock_guard<std::mutex> lock(C().mutex);
  return C().lookups;
}

struct Unity::ClientThread::Impl {
  std::string name;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::function<void()>, bool*>> tasks;
  bool stop = false;
  DWORD tid = 0;
  std::thread thread;
};

Unity::ClientThread::ClientThread(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  Impl* im = impl_.get();
  std::unique_lock<std::mutex> lock(im->mutex);
  im->thread = std::thread([im] {
    sim::SetThreadLabel(im->name);
    {
      std::lock_guard<std::mutex> l(im->mutex);
      im->tid = static_cast<DWORD>(::syscall(SYS_gettid));
    }
    im->cv.notify_all();
    std::unique_lock<std::mutex> l(im->mutex);
    while (true) {
      im->cv.wait(l, [im] { return im->stop || !im->tasks.empty(); });
      if (im->tasks.empty()) return;
      auto [fn, done] = std::move(im->tasks.front());
      im->tasks.pop_front();
      l.unlock();
      fn();
      l.lock();
      *done = true;
      im->cv.notify_all();
    }
  });
  im->cv.wait(lock, [im] { return im->tid != 0; });
}

Unity::ClientThread::~ClientThread() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

void Unity::ClientThread::run(const std::function<void()>& task) {
  bool done = false;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->tasks.emplace_back(task, &done);
  impl_->cv.notify_all();
  impl_->cv.wait(lock, [&] { return done; });
}

DWORD Unity::ClientThread::id() const { return impl_->tid; }
const std::string& Unity::ClientThread::name() const { return impl_->name; }

void Unity::fireDeviceEvent(UnityGfxDeviceEventType type) {
  // Copied so a callback may unregister itself.
  for (auto cb : callbacks()) cb(type);
}

void Unity::fireDeviceEvent(UnityGfxDeviceEventType type, ClientThread& on) {
  on.run([type] { fireDeviceEvent(type); });
}

void Unity::loadPlugin(const Plugin& plugin) {
  if (plugin.load) plugin.load(interfaces());
}
void Unity::loadPlugin(const Plugin& plugin, ClientThread& on) {
  on.run([&] { loadPlugin(plugin); });
}
void Unity::unloadPlugin(const Plugin& plugin) {
  if (plugin.unload) plugin.unload();
}
void Unity::unloadPlugin(const Plugin& plugin, ClientThread& on) {
  on.run([&] { unloadPlugin(plugin); });
}

void Unity::renderEvent(UnityRenderingEvent fn, int eventId, ClientThread& render) {
  render.run([fn, eventId] {
    if (fn) fn(eventId);
  });
}

}  // namespace w32::ctl
