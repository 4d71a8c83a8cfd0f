#include "w32/cfgmgr_notify.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/cfgmgr_notify_internal.h"
#include "internal/display_world.h"
#include "w32/strings.h"

namespace w32 {
namespace {

struct Registration {
  GUID classGuid{};
  PVOID context = nullptr;
  PCM_NOTIFY_CALLBACK callback = nullptr;
  int inFlight = 0;
  bool removed = false;
};

struct Event {
  CM_NOTIFY_ACTION action;
  std::u16string link;
  GUID classGuid;
};

// One notification thread per process: it watches the topology and runs the callbacks.
struct Notifier {
  std::mutex m;
  std::condition_variable cv;      // wakes the thread
  std::condition_variable idle;    // callbacks finished / requests served
  std::map<HCMNOTIFICATION, Registration> regs;
  std::uintptr_t nextHandle = 0x10;
  std::thread thread;
  std::thread::id threadId;
  bool stop = false;
  std::set<std::string> known;  // visible monitor interface links at the last look
  bool haveKnown = false;
  std::deque<Event> queue;
  std::uint64_t pollsRequested = 0;
  std::uint64_t pollsServed = 0;

  static std::set<std::string> Look() {
    std::set<std::string> out;
    try {
      auto world = sim::display::Load();
      for (const auto& t : world.targets)
        if (t.available && !t.devicePath.empty() && sim::display::DevicePathVisible(t)) out.insert(t.devicePath);
    } catch (...) {
    }
    return out;
  }

  // Under m: queue the differences since the last look.
  void CheckLocked(std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    auto now = Look();
    lk.lock();
    if (!haveKnown) {
      known = std::move(now);
      haveKnown = true;
      return;
    }
    for (const auto& p : now)
      if (!known.count(p)) queue.push_back({CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, ToUtf16(p), GUID_DEVINTERFACE_MONITOR});
    for (const auto& p : known)
      if (!now.count(p)) queue.push_back({CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, ToUtf16(p), GUID_DEVINTERFACE_MONITOR});
    known = std::move(now);
  }

  void Deliver(std::unique_lock<std::mutex>& lk, const Event& e) {
    std::vector<HCMNOTIFICATION> targets;
    for (auto& [h, r] : regs)
      if (!r.removed && r.classGuid == e.classGuid) targets.push_back(h);
    std::vector<std::uint8_t> buf(offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) +
                                  (e.link.size() + 1) * sizeof(char16_t));
    for (HCMNOTIFICATION h : targets) {
      auto it = regs.find(h);
      if (it == regs.end() || it->second.removed) continue;
      ++it->second.inFlight;
      auto cb = it->second.callback;
      auto ctx = it->second.context;
      lk.unlock();
      std::memset(buf.data(), 0, buf.size());
      auto* data = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(buf.data());
      data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
      data->u.DeviceInterface.ClassGuid = e.classGuid;
      std::memcpy(data->u.DeviceInterface.SymbolicLink, e.link.c_str(), (e.link.size() + 1) * sizeof(char16_t));
      try {
        cb(h, ctx, e.action, data, static_cast<DWORD>(buf.size()));
      } catch (...) {
        std::fprintf(stderr, "w32: a configuration-manager callback threw\n");
      }
      lk.lock();
      auto again = regs.find(h);
      if (again != regs.end()) --again->second.inFlight;
      idle.notify_all();
    }
  }

  void Run() {
    std::unique_lock lk(m);
    while (!stop) {
      cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return stop || !queue.empty() || pollsRequested > pollsServed; });
      if (stop) break;
      std::uint64_t serving = pollsRequested;
      CheckLocked(lk);
      while (!queue.empty() && !stop) {
        Event e = std::move(queue.front());
        queue.pop_front();
        Deliver(lk, e);
      }
      pollsServed = std::max(pollsServed, serving);
      idle.notify_all();
    }
  }

  void EnsureThreadLocked() {
    if (thread.joinable()) return;
    stop = false;
    thread = std::thread([this] { Run(); });
    threadId = thread.get_id();
  }
};

Notifier& N() {
  static Notifier* n = new Notifier();  // outlives every static destructor
  return *n;
}

}  // namespace

CONFIGRET CM_Register_Notification(const CM_NOTIFY_FILTER* pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   HCMNOTIFICATION* pNotifyContext) {
  if (!pFilter || !pCallback || !pNotifyContext) return CR_INVALID_POINTER;
  if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER) || pFilter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
    return CR_INVALID_DATA;
  if (pFilter->Flags != 0) return CR_INVALID_FLAG;
  auto& n = N();
  std::unique_lock lk(n.m);
  if (n.regs.empty()) {
    // The baseline is what exists now: registering reports no arrivals for present monitors.
    n.haveKnown = false;
    n.CheckLocked(lk);
  }
  auto h = reinterpret_cast<HCMNOTIFICATION>(n.nextHandle);
  n.nextHandle += 4;
  Registration r;
  r.classGuid = pFilter->u.DeviceInterface.ClassGuid;
  r.context = pContext;
  r.callback = pCallback;
  n.regs[h] = r;
  n.EnsureThreadLocked();
  *pNotifyContext = h;
  return CR_SUCCESS;
}

CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext) {
  auto& n = N();
  std::thread finished;
  {
    std::unique_lock lk(n.m);
    auto it = n.regs.find(NotifyContext);
    if (it == n.regs.end() || it->second.removed) return CR_INVALID_DATA;
    if (std::this_thread::get_id() == n.threadId && it->second.inFlight > 0) {
      std::fprintf(stderr,
                   "w32: CM_Unregister_Notification called from inside the registration's own callback; on Windows "
                   "this deadlocks\n");
      return CR_FAILURE;
    }
    it->second.removed = true;
    n.idle.wait(lk, [&] {
      auto i = n.regs.find(NotifyContext);
      return i == n.regs.end() || i->second.inFlight == 0;
    });
    n.regs.erase(NotifyContext);
    if (n.regs.empty() && n.thread.joinable() && std::this_thread::get_id() != n.threadId) {
      n.stop = true;
      n.cv.notify_all();
      finished = std::move(n.thread);
      n.threadId = {};
    }
  }
  if (finished.joinable()) finished.join();
  return CR_SUCCESS;
}

namespace cfgnotify {

void Poll() {
  auto& n = N();
  std::unique_lock lk(n.m);
  if (!n.thread.joinable()) return;
  std::uint64_t ticket = ++n.pollsRequested;
  n.cv.notify_all();
  n.idle.wait(lk, [&] { return n.pollsServed >= ticket || !n.thread.joinable(); });
}

void Inject(CM_NOTIFY_ACTION action, const std::u16string& symbolicLink, const GUID& classGuid) {
  auto& n = N();
  {
    std::lock_guard lk(n.m);
    if (!n.thread.joinable()) return;
    n.queue.push_back({action, symbolicLink, classGuid});
  }
  Poll();
}

std::size_t Registrations() {
  auto& n = N();
  std::lock_guard lk(n.m);
  std::size_t c = 0;
  for (auto& [h, r] : n.regs)
    if (!r.removed) ++c;
  return c;
}

}  // namespace cfgnotify
}  // namespace w32
