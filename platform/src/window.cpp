#include "w32/window.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal/display_broadcast.h"
#include "internal/process_internal.h"
#include "internal/window_hooks.h"
#include "internal/window_content_internal.h"
#include "internal/window_internal.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

namespace w32 {

using nlohmann::json;
using procimpl::CurrentTid;
namespace wi = procimpl::win;

namespace {

constexpr std::uintptr_t kDesktop = 0x00010010;
constexpr auto kHungAfter = std::chrono::seconds(5);

std::uintptr_t V(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }
HWND H(std::uintptr_t v) { return reinterpret_cast<HWND>(v); }

struct ClassInfo {
  ATOM atom = 0;
  std::u16string name;
  WNDPROC proc = nullptr;
  int wndExtra = 0;
  HINSTANCE instance = nullptr;
  UINT style = 0;
  bool unicode = true;
  std::uintptr_t icon = 0;
  std::uintptr_t iconSm = 0;
  std::uintptr_t background = 0;  // hbrBackground: a system colour index + 1, or none
};

struct WindowInfo {
  std::uintptr_t hwnd = 0;
  std::u16string classKey;
  std::u16string className;
  WNDPROC proc = nullptr;
  std::u16string title;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect{};
  std::uintptr_t parent = 0;
  std::uintptr_t owner = 0;
  DWORD tid = 0;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  std::vector<BYTE> extra;
  bool messageOnly = false;
  bool unicode = true;
  bool destroying = false;
  std::uintptr_t classIcon = 0;
  std::uintptr_t classIconSm = 0;
  std::uintptr_t classBackground = 0;
  bool needsPaint = false;  // shown and not painted since: WM_PAINT comes when the queue is empty
  bool perMonitorDpi = false;
};

struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  std::function<LRESULT()> call;  // a hook or WinEvent callback run on the receiving thread
  LRESULT result = 0;
  bool done = false;
  bool cancelled = false;
  bool failed = false;
  std::shared_ptr<void> keep;  // what lParam points to, for messages nobody waits for
};

struct Queue {
  DWORD tid = 0;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quitCode = 0;
  bool dead = false;
  bool inGetMessage = false;
  steady_clock::time_point lastPump;
  DPI_AWARENESS_CONTEXT dpi = nullptr;
};

// Enough for what a test looks back on; small enough that a long run of passes over many seeded
// windows keeps writing over memory in the cache.
constexpr std::size_t kSeededMessageLimit = 4096;

// The latest kSeededMessageLimit messages to seeded windows in a fixed ring, so recording one
// never allocates.
class SeededMessageRing {
 public:
  void Push(const wi::SeededMessage& m) {
    if (ring_.size() < kSeededMessageLimit) {
      ring_.push_back(m);
      return;
    }
    ring_[oldest_] = m;
    oldest_ = (oldest_ + 1) % ring_.size();
  }
  // Oldest first.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (std::size_t i = 0; i < ring_.size(); ++i) fn(ring_[(oldest_ + i) % ring_.size()]);
  }
  void Clear() {
    ring_.clear();
    oldest_ = 0;
  }

 private:
  std::vector<wi::SeededMessage> ring_;
  std::size_t oldest_ = 0;  // once full
};

struct State {
  std::mutex m;
  CondVar cv;  // any queue changed
  std::map<std::u16string, ClassInfo> classes;
  ATOM nextAtom = 0xC000;
  std::map<std::uintptr_t, WindowInfo> windows;
  // The size of `windows`, written under the lock with it: look-ups of other programs' windows
  // skip the lock while this process has none of its own.
  std::atomic<std::size_t> localCount{0};
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  DPI_AWARENESS_CONTEXT processDpi = nullptr;
  std::vector<wi::CallRecord> journal;
  SeededMessageRing seededMessages;
  std::uintptr_t nextLocalHandle = 0;
};

State& S() {
  static State* s = new State;
  return *s;
}

// The machine-wide window table, one cached document per root.
[[gnu::noinline]] sim::SharedJson* TableOf(const std::filesystem::path* root) {
  static std::mutex m;
  static auto* docs = new std::map<const std::filesystem::path*, std::unique_ptr<sim::SharedJson>>;
  std::lock_guard<std::mutex> g(m);
  auto& d = (*docs)[root];
  if (!d) d = std::make_unique<sim::SharedJson>("windows/table.json");
  return d.get();
}

sim::SharedJson& Table() {
  // One document per root, kept for the process; each thread remembers the last one it used.
  const std::filesystem::path* root = &sim::RootRef();
  thread_local const std::filesystem::path* seenRoot = nullptr;
  thread_local sim::SharedJson* seen = nullptr;
  if (seen != nullptr && seenRoot == root) [[likely]]
    return *seen;
  seen = TableOf(root);
  seenRoot = root;
  return *seen;
}

bool PidAlive(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !sim::LinuxZombie(static_cast<int>(pid));
}

std::shared_ptr<const json> TableEntry(std::uintptr_t hwnd) { return wi::CachedEntry(hwnd); }

void Journal(std::string call, std::uintptr_t target, std::int64_t value, BOOL result) {
  wi::Record(std::move(call), target, value, result);
}

// Drops windows of processes that are gone (their handles into `gone`, whose content files the
// caller removes once the table is written).
void Prune(json& t, std::vector<std::uintptr_t>& gone) {
  auto& ws = t["windows"];
  if (!ws.is_array()) {
    ws = json::array();
    return;
  }
  json kept = json::array();
  std::map<DWORD, bool> alive;
  for (auto& w : ws) {
    const DWORD pid = w.value("pid", DWORD{0});
    auto a = alive.find(pid);
    if (a == alive.end()) a = alive.emplace(pid, PidAlive(pid)).first;
    if (a->second)
      kept.push_back(w);
    else
      gone.push_back(w.value("hwnd", std::uintptr_t{0}));
  }
  ws = kept;
  if (std::find(gone.begin(), gone.end(), t.value("foreground", std::uintptr_t{0})) != gone.end()) t["foreground"] = 0;
}

void RemoveContents(const std::vector<std::uintptr_t>& hwnds) {
  for (auto h : hwnds) {
    try {
      detail::RemoveWindowContent(reinterpret_cast<HWND>(h));
    } catch (...) {
    }
  }
}

std::uintptr_t AllocateHandle() {
  std::uintptr_t v = 0;
  Table().Update([&](json& t) {
    v = t.value("nextHandle", std::uintptr_t{kDesktop + 0x10});
    t["nextHandle"] = v + 4;
  });
  return v;
}

// What a window that paints nothing shows: its class brush's colour (a class without one erases
// nothing, which reads as black).
std::uint32_t BackgroundOf(std::uintptr_t brush) {
  if (brush == 0) return 0xFF000000u;
  return detail::SystemColour(static_cast<int>(brush) - 1);
}

json EntryOf(const WindowInfo& w) {
  return json{{"hwnd", w.hwnd},
              {"pid", static_cast<DWORD>(::getpid())},
              {"tid", w.tid},
              {"class", sim::Narrow(w.className)},
              {"title", sim::Narrow(w.title)},
              {"rect", {w.rect.left, w.rect.top, w.rect.right, w.rect.bottom}},
              {"visible", (w.style & WS_VISIBLE) != 0},
              {"style", w.style},
              {"exStyle", w.exStyle},
              {"owner", w.owner},
              {"parent", w.parent},
              {"classIcon", w.classIcon},
              {"classIconSm", w.classIconSm},
              {"background", BackgroundOf(w.classBackground)},
              {"framed", true}};  // the client area is the rectangle less the styles' frame
}

void PublishWindow(const WindowInfo& w) {
  if (w.messageOnly) return;
  json e = EntryOf(w);
  std::vector<std::uintptr_t> pruned;
  Table().Update([&](json& t) {
    pruned.clear();
    Prune(t, pruned);
    auto& ws = t["windows"];
    for (auto& x : ws) {
      if (x.value("hwnd", std::uintptr_t{0}) == w.hwnd) {
        // Geometry, placement and properties are kept in the table itself.
        for (auto& [k, v] : e.items())
          if (k != "rect") x[k] = v;
        return;
      }
    }
    ws.insert(ws.begin(), e);  // a new window starts at the top of the z-order
  });
  RemoveContents(pruned);
}

void UnpublishWindows(const std::vector<std::uintptr_t>& hwnds) {
  if (hwnds.empty()) return;
  std::vector<std::uintptr_t> pruned;
  Table().Update([&](json& t) {
    pruned.clear();
    Prune(t, pruned);
    json kept = json::array();
    for (auto& x : t["windows"])
      if (std::find(hwnds.begin(), hwnds.end(), x.value("hwnd", std::uintptr_t{0})) == hwnds.end()) kept.push_back(x);
    t["windows"] = kept;
    if (std::find(hwnds.begin(), hwnds.end(), t.value("foreground", std::uintptr_t{0})) != hwnds.end())
      t["foreground"] = 0;
  });
  RemoveContents(pruned);
}

// A thread's queue; created on the thread's first windowing call.
std::shared_ptr<Queue> QueueLocked(DWORD tid, bool create);

// Tears the queue and the thread's windows down when the thread ends.
struct QueueOwner {
  DWORD tid = 0;
  ~QueueOwner() {
    if (!tid) return;
    std::vector<std::uintptr_t> gone;
    {
      std::lock_guard<std::mutex> g(S().m);
      auto it = S().queues.find(tid);
      if (it != S().queues.end()) {
        it->second->dead = true;
        for (auto& s : it->second->sent) s->failed = true;
        S().queues.erase(it);
      }
      for (auto w = S().windows.begin(); w != S().windows.end();) {
        if (w->second.tid == tid) {
          gone.push_back(w->first);
          w = S().windows.erase(w);
        } else {
          ++w;
        }
      }
      S().localCount.store(S().windows.size(), std::memory_order_release);
    }
    S().cv.notify_all();
    try {
      UnpublishWindows(gone);
    } catch (...) {
    }
  }
};
thread_local QueueOwner tQueueOwner;

std::shared_ptr<Queue> QueueLocked(DWORD tid, bool create) {
  auto it = S().queues.find(tid);
  if (it != S().queues.end()) return it->second;
  if (!create) return nullptr;
  auto q = std::make_shared<Queue>();
  q->tid = tid;
  q->lastPump = steady_clock::now();
  S().queues[tid] = q;
  return q;
}

// The calling thread's queue (made on first use).
std::shared_ptr<Queue> MyQueue() {
  DWORD tid = CurrentTid();
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(S().m);
    q = QueueLocked(tid, true);
  }
  tQueueOwner.tid = tid;
  return q;
}

bool LocalWindowLocked(std::uintptr_t h) { return S().windows.count(h) != 0; }

LRESULT CallProc(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (!proc) return 0;
  return proc(h, msg, w, l);
}

// Handles the sent messages waiting for this thread; the lock is held on entry and exit.
bool DrainSentLocked(std::unique_lock<std::mutex>& lk, Queue& q) {
  bool any = false;
  while (!q.sent.empty()) {
    auto s = q.sent.front();
    q.sent.pop_front();
    if (s->cancelled) continue;
    WNDPROC proc = nullptr;
    auto it = S().windows.find(V(s->hwnd));
    if (it != S().windows.end()) proc = it->second.proc;
    lk.unlock();
    LRESULT r = 0;
    try {
      r = s->call ? s->call() : CallProc(proc, s->hwnd, s->msg, s->wParam, s->lParam);
    } catch (...) {
    }
    lk.lock();
    s->result = r;
    s->done = true;
    any = true;
    S().cv.notify_all();
  }
  return any;
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter == reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))) {
    if (m.hwnd != nullptr) return false;
  } else if (filter && m.hwnd != filter) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// One pass over the queue: sent messages, then posted ones, then WM_QUIT.
enum class Got { Nothing, Message, Quit };
Got TakeLocked(std::unique_lock<std::mutex>& lk, Queue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  DrainSentLocked(lk, q);
  q.lastPump = steady_clock::now();
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (Matches(*it, filter, lo, hi)) {
      *out = *it;
      if (remove) q.posted.erase(it);
      return Got::Message;
    }
  }
  if (q.quit && ((lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi))) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(q.quitCode);
    out->time = GetTickCount();
    if (remove) q.quit = false;
    return Got::Quit;
  }
  // WM_PAINT stays pending until BeginPaint (or DefWindowProc) validates the window.
  if ((lo == 0 && hi == 0) || (WM_PAINT >= lo && WM_PAINT <= hi)) {
    for (auto& [h, w] : S().windows) {
      if (w.tid != q.tid || !w.needsPaint || w.destroying) continue;
      if (filter && filter != H(h)) continue;
      *out = MSG{};
      out->hwnd = H(h);
      out->message = WM_PAINT;
      out->time = GetTickCount();
      return Got::Message;
    }
  }
  return Got::Nothing;
}

bool ValidFilterLocked(HWND filter) {
  if (!filter || filter == reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))) return true;
  return LocalWindowLocked(V(filter));
}

BOOL GetMessageImpl(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto q = MyQueue();
  std::unique_lock<std::mutex> lk(S().m);
  if (!ValidFilterLocked(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  q->inGetMessage = true;
  while (true) {
    Got g = TakeLocked(lk, *q, lpMsg, hWnd, lo, hi, true);
    if (g != Got::Nothing) {
      q->inGetMessage = false;
      q->lastPump = steady_clock::now();
      return (g == Got::Quit || lpMsg->message == WM_QUIT) ? FALSE : TRUE;
    }
    S().cv.wait(lk);
  }
}

BOOL PeekMessageImpl(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi, UINT remove) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto q = MyQueue();
  std::unique_lock<std::mutex> lk(S().m);
  if (!ValidFilterLocked(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TakeLocked(lk, *q, lpMsg, hWnd, lo, hi, (remove & PM_REMOVE) != 0) != Got::Nothing;
}

BOOL PostToQueue(DWORD tid, HWND h, UINT msg, WPARAM w, LPARAM l) {
  {
    std::lock_guard<std::mutex> g(S().m);
    auto q = QueueLocked(tid, false);
    if (!q) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    MSG m{};
    m.hwnd = h;
    m.message = msg;
    m.wParam = w;
    m.lParam = l;
    m.time = GetTickCount();
    q->posted.push_back(m);
  }
  S().cv.notify_all();
  return TRUE;
}

// A send's deadline, read from the clock when the send first needs it: most sends go to other
// programs' windows, which answer without a wait.
class SendDeadline {
 public:
  SendDeadline() = default;  // none: the send waits as long as it takes
  explicit SendDeadline(UINT timeoutMs) : timeout_(std::chrono::milliseconds(timeoutMs)) {}
  explicit operator bool() const { return timeout_.has_value(); }
  steady_clock::time_point At() {
    if (!at_) at_ = steady_clock::now() + *timeout_;
    return *at_;
  }

 private:
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<steady_clock::time_point> at_;
};

// Sends to a window of this process; from another thread the call waits on the platform clock.
bool SendLocal(HWND h, UINT msg, WPARAM w, LPARAM l, UINT flags, SendDeadline& deadline, LRESULT* result,
               DWORD* error) {
  WNDPROC proc = nullptr;
  DWORD owner = 0;
  // Most windows a process sends to are other programs': no lock while it has none of its own.
  if (S().localCount.load(std::memory_order_acquire) == 0) {
    *error = ERROR_INVALID_WINDOW_HANDLE;
    return false;
  }
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(h));
    if (it == S().windows.end()) {
      *error = ERROR_INVALID_WINDOW_HANDLE;
      return false;
    }
    proc = it->second.proc;
    owner = it->second.tid;
  }
  if (deadline) deadline.At();  // counted from here, before any wait
  if (owner == CurrentTid()) {
    *result = CallProc(proc, h, msg, w, l);
    return true;
  }
  auto me = MyQueue();
  auto s = std::make_shared<SentMessage>();
  s->hwnd = h;
  s->msg = msg;
  s->wParam = w;
  s->lParam = l;
  std::unique_lock<std::mutex> lk(S().m);
  auto target = QueueLocked(owner, false);
  if (!target || target->dead) {
    *error = ERROR_INVALID_WINDOW_HANDLE;
    return false;
  }
  bool hung = !target->inGetMessage && steady_clock::now() - target->lastPump >= kHungAfter;
  if (hung && (flags & SMTO_ABORTIFHUNG)) {
    *error = ERROR_TIMEOUT;
    return false;
  }
  target->sent.push_back(s);
  S().cv.notify_all();
  while (!s->done) {
    if (s->failed) {
      *error = (flags & SMTO_ERRORONEXIT) || !deadline ? ERROR_INVALID_WINDOW_HANDLE : ERROR_TIMEOUT;
      return false;
    }
    // A sender keeps handling what is sent to it, so two threads sending to each other go on.
    if (!(flags & SMTO_BLOCK) && DrainSentLocked(lk, *me)) continue;
    if (deadline) {
      if (S().cv.wait_until(lk, deadline.At()) == std::cv_status::timeout && !s->done) {
        s->cancelled = true;
        *error = ERROR_TIMEOUT;
        return false;
      }
    } else {
      S().cv.wait(lk);
    }
  }
  *result = s->result;
  return true;
}

ATOM RegisterImpl(ClassInfo c) {
  if (c.name.empty() || !c.proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (auto code = sim::Injected("RegisterClassExW", c.name)) {
    SetLastError(*code);
    return 0;
  }
  MyQueue();
  std::lock_guard<std::mutex> g(S().m);
  std::u16string key = Upcase(c.name);
  if (S().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  c.atom = S().nextAtom++;
  S().classes[key] = c;
  return c.atom;
}

std::optional<std::u16string> ClassKeyLocked(LPCWSTR name) {
  auto v = reinterpret_cast<std::uintptr_t>(name);
  if (v != 0 && v < 0x10000) {
    for (auto& [k, c] : S().classes)
      if (c.atom == v) return k;
    return std::nullopt;
  }
  if (!name) return std::nullopt;
  std::u16string key = Upcase(name);
  if (!S().classes.count(key)) return std::nullopt;
  return key;
}

BOOL UnregisterImpl(LPCWSTR name) {
  std::lock_guard<std::mutex> g(S().m);
  auto key = ClassKeyLocked(name);
  if (!key) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  for (auto& [h, w] : S().windows)
    if (w.classKey == *key) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  S().classes.erase(*key);
  return TRUE;
}

HWND CreateImpl(DWORD exStyle, LPCWSTR cls, const std::u16string& title, DWORD style, int x, int y, int w, int h,
                HWND parent, HMENU menu, HINSTANCE inst, LPVOID param, const char* narrowClass,
                const char* narrowTitle) {
  if (auto code = sim::Injected("CreateWindowExW", cls, title)) {
    SetLastError(*code);
    return nullptr;
  }
  MyQueue();
  WindowInfo info;
  bool messageOnly = parent == HWND_MESSAGE;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto key = ClassKeyLocked(cls);
    if (!key) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    const ClassInfo& c = S().classes[*key];
    if (parent && !messageOnly && !LocalWindowLocked(V(parent)) && !TableEntry(V(parent))) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    info.classKey = *key;
    info.className = c.name;
    info.proc = c.proc;
    info.unicode = c.unicode;
    info.classIcon = c.icon;
    info.classIconSm = c.iconSm;
    info.classBackground = c.background;
    info.extra.assign(static_cast<std::size_t>(std::max(0, c.wndExtra)), 0);
  }
  info.title = title;
  info.style = style;
  info.exStyle = exStyle;
  if (x == CW_USEDEFAULT) x = y = 0;
  if (w == CW_USEDEFAULT) {
    w = 640;
    h = 480;
  }
  info.rect = RECT{x, y, x + w, y + h};
  info.messageOnly = messageOnly;
  bool child = (style & WS_CHILD) != 0;
  info.parent = (!messageOnly && child) ? V(parent) : 0;
  info.owner = (!messageOnly && !child) ? V(parent) : 0;
  info.tid = CurrentTid();
  {
    DPI_AWARENESS_CONTEXT dpi = GetThreadDpiAwarenessContext();
    info.perMonitorDpi = dpi == DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE || dpi == DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
  }
  info.instance = inst;
  info.id = child ? reinterpret_cast<LONG_PTR>(menu) : 0;
  info.hwnd = AllocateHandle();
  HWND hwnd = H(info.hwnd);
  // Before anything can list the window: it hears only the display changes made from now on.
  if (!messageOnly && !child) detail::WatchDisplayChanges(hwnd);
  WNDPROC proc = info.proc;
  bool unicode = info.unicode;
  {
    std::lock_guard<std::mutex> g(S().m);
    S().windows[info.hwnd] = info;
    S().localCount.store(S().windows.size(), std::memory_order_release);
  }
  PublishWindow(info);
  if (!messageOnly && !child) {
    detail::StartChannel();
  }

  CREATESTRUCTW cw{param, inst, menu, messageOnly ? HWND_MESSAGE : parent, h, w, y, x, static_cast<LONG>(style),
                   title.c_str(), cls, exStyle};
  CREATESTRUCTA ca{param, inst, menu, messageOnly ? HWND_MESSAGE : parent, h, w, y, x, static_cast<LONG>(style),
                   narrowTitle, narrowClass, exStyle};
  LPARAM lp = unicode ? reinterpret_cast<LPARAM>(&cw) : reinterpret_cast<LPARAM>(&ca);
  bool ok = CallProc(proc, hwnd, WM_NCCREATE, 0, lp) != 0;
  if (ok && IsWindow(hwnd)) ok = CallProc(proc, hwnd, WM_CREATE, 0, lp) != -1;
  if (!ok || !IsWindow(hwnd)) {
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    SetLastError(ERROR_SUCCESS);  // the window procedure refused the creation
    return nullptr;
  }
  if ((style & WS_VISIBLE) && !messageOnly) {
    {
      std::lock_guard<std::mutex> g(S().m);
      if (auto it = S().windows.find(V(hwnd)); it != S().windows.end()) it->second.needsPaint = true;
    }
    S().cv.notify_all();
  }
  return hwnd;
}

// Another program's window: what its table entry tells.
LONG_PTR TableLong(HWND h, int index) {
  if (const wi::EntryFacts* e = wi::FactsView(V(h))) {
    if (index == GWL_STYLE) return static_cast<LONG_PTR>(static_cast<LONG>(e->style));
    if (index == GWL_EXSTYLE) return static_cast<LONG_PTR>(static_cast<LONG>(e->exStyle));
    if (index == GWLP_HWNDPARENT) return static_cast<LONG_PTR>(e->owner);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

LONG_PTR GetLongImpl(HWND h, int index) {
  if (S().localCount.load(std::memory_order_acquire) == 0) return TableLong(h, index);
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().windows.find(V(h));
  if (it == S().windows.end()) return TableLong(h, index);
  const WindowInfo& w = it->second;
  switch (index) {
    case GWL_STYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w.style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w.exStyle));
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w.proc);
    case GWLP_USERDATA:
      return w.userData;
    case GWLP_ID:
      return w.id;
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w.instance);
    case GWLP_HWNDPARENT:
      return static_cast<LONG_PTR>(w.owner);
    default:
      break;
  }
  if (index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= w.extra.size()) {
    LONG_PTR v;
    std::memcpy(&v, w.extra.data() + index, sizeof v);
    return v;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

LONG_PTR SetLongImpl(HWND h, int index, LONG_PTR value) {
  if (auto code = sim::Injected("SetWindowLongPtrW", h, index)) {
    SetLastError(*code);
    return 0;
  }
  std::optional<WindowInfo> publish;
  LONG_PTR old = 0;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(h));
    if (it == S().windows.end()) {
      SetLastError(TableEntry(V(h)) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    WindowInfo& w = it->second;
    switch (index) {
      case GWL_STYLE:
        old = static_cast<LONG_PTR>(static_cast<LONG>(w.style));
        w.style = static_cast<DWORD>(value);
        if ((w.style & WS_VISIBLE) && !(old & WS_VISIBLE) && !w.messageOnly) w.needsPaint = true;
        publish = w;
        break;
      case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(static_cast<LONG>(w.exStyle));
        w.exStyle = static_cast<DWORD>(value);
        publish = w;
        break;
      case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w.proc);
        w.proc = reinterpret_cast<WNDPROC>(value);
        break;
      case GWLP_USERDATA:
        old = w.userData;
        w.userData = value;
        break;
      case GWLP_ID:
        old = w.id;
        w.id = value;
        break;
      default:
        if (index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= w.extra.size()) {
          std::memcpy(&old, w.extra.data() + index, sizeof old);
          std::memcpy(w.extra.data() + index, &value, sizeof value);
          break;
        }
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
  }
  if (publish) PublishWindow(*publish);
  return old;
}

HWND FindImpl(const std::optional<std::u16string>& cls, const std::optional<std::u16string>& title) {
  json t = Table().Read();
  for (const auto& w : t.value("windows", json::array())) {
    if (w.value("parent", std::uintptr_t{0}) != 0) continue;
    if (!PidAlive(w.value("pid", DWORD{0}))) continue;
    if (cls && Upcase(sim::Widen(w.value("class", std::string()))) != Upcase(*cls)) continue;
    if (title && Upcase(sim::Widen(w.value("title", std::string()))) != Upcase(*title)) continue;
    return H(w.value("hwnd", std::uintptr_t{0}));
  }
  return nullptr;
}

// Whether this process may move the foreground now.
bool MayTakeForeground(const json& t) {
  if (t.value("foregroundLockLifted", false)) return true;
  if (t.value("anyMaySetForeground", false)) return true;
  DWORD me = static_cast<DWORD>(::getpid());
  for (const auto& p : t.value("foregroundGrants", json::array()))
    if (p.get<DWORD>() == me) return true;
  std::uintptr_t fg = t.value("foreground", std::uintptr_t{0});
  if (fg == 0) return true;
  for (const auto& w : t.value("windows", json::array())) {
    if (w.value("hwnd", std::uintptr_t{0}) == fg) {
      DWORD pid = w.value("pid", DWORD{0});
      return pid == me || !PidAlive(pid);
    }
  }
  return true;  // the foreground window is gone
}

bool ValidDpi(DPI_AWARENESS_CONTEXT c) {
  auto v = reinterpret_cast<std::intptr_t>(c);
  return v >= -5 && v <= -1;
}

}  // namespace

// --- Exports -------------------------------------------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* c) {
  if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ClassInfo info;
  info.name = c->lpszClassName;
  info.proc = c->lpfnWndProc;
  info.wndExtra = c->cbWndExtra;
  info.instance = c->hInstance;
  info.style = c->style;
  info.unicode = true;
  info.icon = reinterpret_cast<std::uintptr_t>(c->hIcon);
  info.iconSm = reinterpret_cast<std::uintptr_t>(c->hIconSm);
  info.background = reinterpret_cast<std::uintptr_t>(c->hbrBackground);
  return RegisterImpl(info);
}

ATOM RegisterClassExA(const WNDCLASSEXA* c) {
  if (!c || c->cbSize != sizeof(WNDCLASSEXA) || !c->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ClassInfo info;
  info.name = sim::Widen(c->lpszClassName);
  info.proc = c->lpfnWndProc;
  info.wndExtra = c->cbWndExtra;
  info.instance = c->hInstance;
  info.style = c->style;
  info.unicode = false;
  info.icon = reinterpret_cast<std::uintptr_t>(c->hIcon);
  info.iconSm = reinterpret_cast<std::uintptr_t>(c->hIconSm);
  info.background = reinterpret_cast<std::uintptr_t>(c->hbrBackground);
  return RegisterImpl(info);
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) { return UnregisterImpl(lpClassName); }

BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  if (v != 0 && v < 0x10000) return UnregisterImpl(reinterpret_cast<LPCWSTR>(v));
  std::u16string w = lpClassName ? sim::Widen(lpClassName) : u"";
  return UnregisterImpl(lpClassName ? w.c_str() : nullptr);
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  std::u16string title = lpWindowName ? lpWindowName : u"";
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  std::string nc = (v >= 0x10000) ? sim::Narrow(lpClassName) : std::string();
  std::string nt = sim::Narrow(title);
  return CreateImpl(dwExStyle, lpClassName, title, dwStyle, X, Y, nWidth, nHeight, hWndParent, hMenu, hInstance,
                    lpParam, v >= 0x10000 ? nc.c_str() : reinterpret_cast<const char*>(lpClassName), nt.c_str());
}

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  std::u16string cls = (v >= 0x10000) ? sim::Widen(lpClassName) : std::u16string();
  std::u16string title = lpWindowName ? sim::Widen(lpWindowName) : u"";
  return CreateImpl(dwExStyle, v >= 0x10000 ? cls.c_str() : reinterpret_cast<LPCWSTR>(v), title, dwStyle, X, Y,
                    nWidth, nHeight, hWndParent, hMenu, hInstance, lpParam, lpClassName,
                    lpWindowName ? lpWindowName : "");
}

BOOL DestroyWindow(HWND hWnd) {
  WNDPROC proc = nullptr;
  std::vector<std::uintptr_t> children;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(hWnd));
    if (it == S().windows.end()) {
      SetLastError(TableEntry(V(hWnd)) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (it->second.tid != CurrentTid()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (it->second.destroying) return TRUE;
    it->second.destroying = true;
    proc = it->second.proc;
    for (auto& [h, w] : S().windows)
      if (w.parent == V(hWnd) || w.owner == V(hWnd)) children.push_back(h);
  }
  CallProc(proc, hWnd, WM_DESTROY, 0, 0);
  for (auto c : children)
    if (IsWindow(H(c))) DestroyWindow(H(c));
  CallProc(proc, hWnd, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> g(S().m);
    S().windows.erase(V(hWnd));
    S().localCount.store(S().windows.size(), std::memory_order_release);
    // Messages posted to it are dropped with it.
    for (auto& [tid, q] : S().queues)
      q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(), [&](const MSG& m) { return m.hwnd == hWnd; }),
                      q->posted.end());
  }
  UnpublishWindows({V(hWnd)});
  detail::RemoveWindowContent(hWnd);
  return TRUE;
}

namespace {

template <class Ch>
LRESULT DefProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_PAINT:
      detail::ValidatePaint(hWnd);
      return 0;
    case WM_GETTEXTLENGTH:
    case WM_GETTEXT: {
      std::u16string title;
      {
        std::lock_guard<std::mutex> g(S().m);
        auto it = S().windows.find(V(hWnd));
        if (it == S().windows.end()) return 0;
        title = it->second.title;
      }
      std::basic_string<Ch> text;
      if constexpr (std::is_same_v<Ch, char>)
        text = sim::Narrow(title);
      else
        text = title;
      if (Msg == WM_GETTEXTLENGTH) return static_cast<LRESULT>(text.size());
      if (wParam == 0 || lParam == 0) return 0;
      std::size_t n = std::min<std::size_t>(text.size(), wParam - 1);
      auto* out = reinterpret_cast<Ch*>(lParam);
      std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
      out[n] = Ch(0);
      return static_cast<LRESULT>(n);
    }
    case WM_SETTEXT: {
      std::optional<WindowInfo> publish;
      {
        std::lock_guard<std::mutex> g(S().m);
        auto it = S().windows.find(V(hWnd));
        if (it == S().windows.end()) return FALSE;
        if constexpr (std::is_same_v<Ch, char>)
          it->second.title = lParam ? sim::Widen(reinterpret_cast<const char*>(lParam)) : u"";
        else
          it->second.title = lParam ? reinterpret_cast<const char16_t*>(lParam) : u"";
        publish = it->second;
      }
      PublishWindow(*publish);
      return TRUE;
    }
    default:
      return 0;
  }
}

}  // namespace

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return DefProc<char16_t>(hWnd, Msg, wParam, lParam);
}
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return DefProc<char>(hWnd, Msg, wParam, lParam);
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi) { return GetMessageImpl(lpMsg, hWnd, lo, hi); }
BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi) { return GetMessageImpl(lpMsg, hWnd, lo, hi); }
BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi, UINT r) { return PeekMessageImpl(lpMsg, hWnd, lo, hi, r); }
BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi, UINT r) { return PeekMessageImpl(lpMsg, hWnd, lo, hi, r); }

BOOL TranslateMessage(const MSG* m) {
  if (!m || (m->message != WM_KEYDOWN && m->message != WM_SYSKEYDOWN)) return FALSE;
  // Character keys give WM_CHAR (unshifted: digits, lower-case letters, space, enter, tab, escape, back).
  WPARAM vk = m->wParam;
  WPARAM ch = 0;
  if (vk >= '0' && vk <= '9') ch = vk;
  else if (vk >= 'A' && vk <= 'Z') ch = vk - 'A' + 'a';
  else if (vk == 0x20 || vk == 0x0D || vk == 0x09 || vk == 0x1B || vk == 0x08) ch = vk;
  if (ch) PostToQueue(CurrentTid(), m->hwnd, m->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, ch, m->lParam);
  return TRUE;
}

LRESULT DispatchMessageW(const MSG* m) {
  if (!m) return 0;
  if (!m->hwnd && m->message == detail::kDispatcherMessage) return detail::RunDispatcherTask(m->lParam);
  if (!m->hwnd) return 0;
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(m->hwnd));
    if (it == S().windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (it->second.tid != CurrentTid()) {
      SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
      return 0;
    }
    proc = it->second.proc;
  }
  return CallProc(proc, m->hwnd, m->message, m->wParam, m->lParam);
}
LRESULT DispatchMessageA(const MSG* m) { return DispatchMessageW(m); }

namespace {

void RecordSeeded(HWND h, UINT msg, WPARAM w, LPARAM l, bool posted) {
  std::lock_guard<std::mutex> g(S().m);
  S().seededMessages.Push({V(h), msg, w, l, posted, CurrentTid()});
}

BOOL PostImpl(const char* name, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto done = [&](BOOL ok) {
    if (hWnd) wi::Record(name, V(hWnd), Msg, ok, {static_cast<std::int64_t>(wParam), static_cast<std::int64_t>(lParam)});
    return ok;
  };
  if (auto code = sim::Injected("PostMessageW", hWnd, Msg)) {
    SetLastError(*code);
    return done(FALSE);
  }
  if (!hWnd) {
    MyQueue();
    return PostToQueue(CurrentTid(), nullptr, Msg, wParam, lParam);
  }
  DWORD tid = 0;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(hWnd));
    if (it != S().windows.end()) tid = it->second.tid;
  }
  if (!tid) {
    auto e = TableEntry(V(hWnd));
    // A seeded window of a pseudo-process takes every post into its queue, hung or not.
    if (e && e->value("seeded", false)) {
      RecordSeeded(hWnd, Msg, wParam, lParam, true);
      // Its program closes it as DefWindowProc does, unless it is hung and never reads its queue.
      if (Msg == WM_CLOSE && !e->value("hung", false)) {
        const auto closing = V(hWnd);
        wi::WindowTable().Update([&](json& t) {
          json kept = json::array();
          for (auto& w : t.value("windows", json::array()))
            if (w.value("hwnd", std::uintptr_t{0}) != closing && w.value("parent", std::uintptr_t{0}) != closing)
              kept.push_back(w);
          t["windows"] = kept;
          if (t.value("foreground", std::uintptr_t{0}) == closing) t["foreground"] = 0;
        });
      }
      return done(TRUE);
    }
    // Windows of other programs take posts over their process's channel.
    if (e && detail::ChannelSend(e->value("pid", DWORD{0}), json{{"op", "post"},
                                                                  {"hwnd", V(hWnd)},
                                                                  {"msg", Msg},
                                                                  {"wParam", static_cast<std::uint64_t>(wParam)},
                                                                  {"lParam", static_cast<std::int64_t>(lParam)}}
                                                                 .dump()))
      return done(TRUE);
    SetLastError(e ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_WINDOW_HANDLE);
    return done(FALSE);
  }
  return done(PostToQueue(tid, hWnd, Msg, wParam, lParam));
}

}  // namespace

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return PostImpl("PostMessageW", hWnd, Msg, wParam, lParam);
}
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return PostImpl("PostMessageA", hWnd, Msg, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (auto code = sim::Injected("PostThreadMessageW", idThread, Msg)) {
    SetLastError(*code);
    return FALSE;
  }
  return PostToQueue(idThread, nullptr, Msg, wParam, lParam);
}
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return PostThreadMessageW(idThread, Msg, wParam, lParam);
}

void PostQuitMessage(int nExitCode) {
  auto q = MyQueue();
  {
    std::lock_guard<std::mutex> g(S().m);
    q->quit = true;
    q->quitCode = nExitCode;
  }
  S().cv.notify_all();
}

// Windows of other programs answer the title messages from the window table. A seeded window
// answers every message after its reply delay (a hung one not at all): by the row of its answer
// table when there is one (result, own delay, or no answer), else as DefWindowProc would (its title,
// or 0).
std::optional<bool> SendRemoteText(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                                   SendDeadline& deadline, LRESULT* result, DWORD* error) {
  // The view lasts until this thread's next look-up in the model; the answer table's look-up is
  // one, so a window with answers is held by a reference instead.
  const wi::EntryFacts* e = wi::FactsView(V(h));
  if (!e) return std::nullopt;
  std::shared_ptr<const wi::EntryFacts> held;
  if (e->seeded && e->hasAnswers) {
    held = wi::CachedFacts(V(h));
    e = held.get();
    if (!e) return std::nullopt;
  }
  bool seeded = e->seeded;
  bool title = msg == WM_GETTEXTLENGTH || msg == WM_GETTEXT;
  if (!seeded && !title) return std::nullopt;
  if (seeded) RecordSeeded(h, msg, wParam, lParam, false);
  bool hung = e->hung;
  auto delay = std::chrono::milliseconds(e->replyDelayMs);
  std::optional<LRESULT> answer;
  std::shared_ptr<const json> entry = seeded && e->hasAnswers ? TableEntry(V(h)) : nullptr;
  if (entry) {
    const json& answers = entry->at("answers");
    auto row = answers.find(wi::AnswerKey(msg, wParam));
    if (row == answers.end()) row = answers.find(wi::AnswerKey(msg, std::nullopt));
    if (row != answers.end()) {
      if (row->value("none", false)) hung = true;
      if (row->contains("delayMs")) delay = std::chrono::milliseconds(row->value("delayMs", std::int64_t{0}));
      answer = row->value("result", LRESULT{0});
    }
  }
  if (hung) {
    if (flags & SMTO_ABORTIFHUNG) {
      *error = ERROR_TIMEOUT;
      return false;
    }
    if (deadline) this_thread::sleep_until(deadline.At());
    *error = ERROR_TIMEOUT;
    return false;
  }
  if (delay.count() > 0) {
    const steady_clock::time_point limit = deadline ? deadline.At() : steady_clock::time_point::max();
    auto answerAt = steady_clock::now() + delay;
    if (deadline && limit < answerAt) {
      this_thread::sleep_until(limit);
      *error = ERROR_TIMEOUT;
      return false;
    }
    this_thread::sleep_until(answerAt);
  }
  if (answer) {
    *result = *answer;
    return true;
  }
  if (!title) {
    *result = 0;
    return true;
  }
  const std::u16string_view text = e->title;
  if (msg == WM_GETTEXTLENGTH) {
    *result = static_cast<LRESULT>(text.size());
    return true;
  }
  if (wParam == 0 || lParam == 0) {
    *result = 0;
    return true;
  }
  std::size_t n = std::min<std::size_t>(text.size(), wParam - 1);
  auto* out = reinterpret_cast<char16_t*>(lParam);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = u'\0';
  *result = static_cast<LRESULT>(n);
  return true;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  LRESULT r = 0;
  DWORD err = 0;
  SendDeadline none;
  if (!SendLocal(hWnd, Msg, wParam, lParam, SMTO_NORMAL, none, &r, &err)) {
    if (err == ERROR_INVALID_WINDOW_HANDLE) {
      if (auto ok = SendRemoteText(hWnd, Msg, wParam, lParam, SMTO_NORMAL, none, &r, &err)) {
        if (*ok) return r;
        SetLastError(err);
        return 0;
      }
    }
    if (err == ERROR_INVALID_WINDOW_HANDLE && TableEntry(V(hWnd))) err = ERROR_CALL_NOT_IMPLEMENTED;
    SetLastError(err);
    return 0;
  }
  return r;
}
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) { return SendMessageW(hWnd, Msg, wParam, lParam); }

LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
  if (auto code = sim::Injected("SendMessageTimeoutW", hWnd, Msg, fuFlags, uTimeout)) {
    SetLastError(*code);
    return 0;
  }
  LRESULT r = 0;
  DWORD err = 0;
  SendDeadline deadline(uTimeout);
  if (!SendLocal(hWnd, Msg, wParam, lParam, fuFlags, deadline, &r, &err)) {
    bool answered = false;
    if (err == ERROR_INVALID_WINDOW_HANDLE) {
      if (auto ok = SendRemoteText(hWnd, Msg, wParam, lParam, fuFlags, deadline, &r, &err)) {
        if (!*ok) {
          SetLastError(err);
          return 0;
        }
        answered = true;
      }
    }
    if (!answered) {
      if (err == ERROR_INVALID_WINDOW_HANDLE && TableEntry(V(hWnd))) err = ERROR_CALL_NOT_IMPLEMENTED;
      SetLastError(err);
      return 0;
    }
  }
  if (lpdwResult) *lpdwResult = static_cast<DWORD_PTR>(r);
  return 1;
}
LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
  return SendMessageTimeoutW(hWnd, Msg, wParam, lParam, fuFlags, uTimeout, lpdwResult);
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) { return GetLongImpl(hWnd, nIndex); }
LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex) { return GetLongImpl(hWnd, nIndex); }
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR v) { return SetLongImpl(hWnd, nIndex, v); }
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR v) { return SetLongImpl(hWnd, nIndex, v); }

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  if (auto code = sim::Injected("FindWindowW", lpClassName, lpWindowName)) {
    SetLastError(*code);
    return nullptr;
  }
  std::optional<std::u16string> cls, title;
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  if (v != 0 && v < 0x10000) {
    std::lock_guard<std::mutex> g(S().m);
    auto key = ClassKeyLocked(lpClassName);
    if (!key) return nullptr;
    cls = S().classes[*key].name;
  } else if (lpClassName) {
    cls = std::u16string(lpClassName);
  }
  if (lpWindowName) title = std::u16string(lpWindowName);
  return FindImpl(cls, title);
}

HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  auto v = reinterpret_cast<std::uintptr_t>(lpClassName);
  std::u16string cls = (v >= 0x10000) ? sim::Widen(lpClassName) : std::u16string();
  std::u16string title = lpWindowName ? sim::Widen(lpWindowName) : std::u16string();
  return FindWindowW(v >= 0x10000 ? cls.c_str() : reinterpret_cast<LPCWSTR>(v), lpWindowName ? title.c_str() : nullptr);
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  if (S().localCount.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(hWnd));
    if (it != S().windows.end()) {
      if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(::getpid());
      return it->second.tid;
    }
  }
  if (const wi::EntryFacts* e = wi::FactsView(V(hWnd))) {
    if (lpdwProcessId) *lpdwProcessId = e->pid;
    return e->tid;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

HWND GetDesktopWindow() { return H(kDesktop); }

BOOL IsWindow(HWND hWnd) {
  if (V(hWnd) == kDesktop) return TRUE;
  if (S().localCount.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> g(S().m);
    if (auto it = S().windows.find(V(hWnd)); it != S().windows.end()) return TRUE;
  }
  return wi::FactsView(V(hWnd)) ? TRUE : FALSE;
}

// Read from the parsed table the window model keeps: callers ask once per window of a pass.
HWND GetForegroundWindow() { return H(wi::CachedForeground()); }

BOOL SetForegroundWindow(HWND hWnd) {
  BOOL ok = FALSE;
  if (auto code = sim::Injected("SetForegroundWindow", hWnd)) {
    Journal("SetForegroundWindow", V(hWnd), 0, FALSE);
    SetLastError(*code);
    return FALSE;
  }
  auto entry = TableEntry(V(hWnd));
  if (entry && entry->value("parent", std::uintptr_t{0}) == 0) {
    Table().Update([&](json& t) {
      if (!MayTakeForeground(t)) return;
      t["foreground"] = V(hWnd);
      t["foregroundGrants"] = json::array();
      t["anyMaySetForeground"] = false;
      // The foreground window comes to the top of the z-order.
      auto& ws = t["windows"];
      for (auto it = ws.begin(); it != ws.end(); ++it) {
        if (it->value("hwnd", std::uintptr_t{0}) == V(hWnd)) {
          json e = *it;
          ws.erase(it);
          ws.insert(ws.begin(), e);
          break;
        }
      }
      ok = TRUE;
    });
  }
  Journal("SetForegroundWindow", V(hWnd), 0, ok);
  if (ok) procimpl::win::RaiseForeground(hWnd);
  return ok;
}

BOOL AllowSetForegroundWindow(DWORD dwProcessId) {
  BOOL ok = FALSE;
  DWORD err = ERROR_ACCESS_DENIED;
  if (dwProcessId != ASFW_ANY && !PidAlive(dwProcessId)) {
    err = ERROR_INVALID_PARAMETER;
  } else if (auto code = sim::Injected("AllowSetForegroundWindow", dwProcessId)) {
    err = *code;
  } else {
    Table().Update([&](json& t) {
      if (!MayTakeForeground(t)) return;
      if (dwProcessId == ASFW_ANY) {
        t["anyMaySetForeground"] = true;
      } else {
        auto& g = t["foregroundGrants"];
        if (!g.is_array()) g = json::array();
        g.push_back(dwProcessId);
      }
      ok = TRUE;
    });
  }
  Journal("AllowSetForegroundWindow", dwProcessId, 0, ok);
  if (!ok) SetLastError(err);
  return ok;
}

BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
  BOOL ok = FALSE;
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> g(S().m);
    if (!ValidDpi(value)) {
      err = ERROR_INVALID_PARAMETER;
    } else if (S().processDpi) {
      err = ERROR_ACCESS_DENIED;
    } else {
      S().processDpi = value;
      ok = TRUE;
    }
  }
  if (ok) {
    if (auto code = sim::Injected("SetProcessDpiAwarenessContext", value)) {
      std::lock_guard<std::mutex> g(S().m);
      S().processDpi = nullptr;
      ok = FALSE;
      err = *code;
    }
  }
  Journal("SetProcessDpiAwarenessContext", 0, reinterpret_cast<std::intptr_t>(value), ok);
  if (!ok) SetLastError(err);
  return ok;
}

DPI_AWARENESS_CONTEXT SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT ctx) {
  DPI_AWARENESS_CONTEXT old = nullptr;
  bool ok = ValidDpi(ctx);
  if (ok) {
    if (auto code = sim::Injected("SetThreadDpiAwarenessContext", ctx)) {
      Journal("SetThreadDpiAwarenessContext", CurrentTid(), reinterpret_cast<std::intptr_t>(ctx), FALSE);
      SetLastError(*code);
      return nullptr;
    }
    auto q = MyQueue();
    std::lock_guard<std::mutex> g(S().m);
    old = q->dpi ? q->dpi : (S().processDpi ? S().processDpi : DPI_AWARENESS_CONTEXT_UNAWARE);
    q->dpi = ctx;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  Journal("SetThreadDpiAwarenessContext", CurrentTid(), reinterpret_cast<std::intptr_t>(ctx), ok);
  return old;
}

BOOL AreDpiAwarenessContextsEqual(DPI_AWARENESS_CONTEXT a, DPI_AWARENESS_CONTEXT b) {
  return ValidDpi(a) && ValidDpi(b) && a == b ? TRUE : FALSE;
}

DPI_AWARENESS_CONTEXT GetThreadDpiAwarenessContext() {
  auto q = MyQueue();
  std::lock_guard<std::mutex> g(S().m);
  return q->dpi ? q->dpi : (S().processDpi ? S().processDpi : DPI_AWARENESS_CONTEXT_UNAWARE);
}

namespace detail {

void EnsureMessageQueue() { MyQueue(); }

bool NotifyLocal(HWND h, UINT msg, WPARAM w, LPARAM l, std::shared_ptr<void> keep) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(h));
    if (it == S().windows.end()) return false;
    if (it->second.tid != CurrentTid()) {
      auto q = QueueLocked(it->second.tid, false);
      if (!q || q->dead) return false;
      auto s = std::make_shared<SentMessage>();
      s->hwnd = h;
      s->msg = msg;
      s->wParam = w;
      s->lParam = l;
      s->keep = std::move(keep);
      q->sent.push_back(std::move(s));
      S().cv.notify_all();
      return true;
    }
    proc = it->second.proc;
  }
  CallProc(proc, h, msg, w, l);
  return true;
}

std::optional<bool> LocalWindowPerMonitorDpi(HWND h) {
  if (S().localCount.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().windows.find(V(h));
  if (it == S().windows.end()) return std::nullopt;
  return it->second.perMonitorDpi;
}

bool InvalidatePaint(HWND h) {
  {
    std::lock_guard<std::mutex> g(S().m);
    auto it = S().windows.find(V(h));
    if (it == S().windows.end() || it->second.messageOnly) return false;
    it->second.needsPaint = true;
  }
  S().cv.notify_all();
  return true;
}

bool ValidatePaint(HWND h) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().windows.find(V(h));
  if (it == S().windows.end()) return false;
  it->second.needsPaint = false;
  return true;
}

}  // namespace detail

namespace procimpl::win {

std::vector<CallRecord> Calls() {
  std::lock_guard<std::mutex> g(S().m);
  return S().journal;
}

void ClearCalls() {
  std::lock_guard<std::mutex> g(S().m);
  S().journal.clear();
}

void Record(std::string call, std::uintptr_t target, std::int64_t value, BOOL result, std::vector<std::int64_t> args) {
  std::lock_guard<std::mutex> g(S().m);
  S().journal.push_back(
      {std::move(call), target, value, result, CurrentTid(), static_cast<DWORD>(::getpid()), std::move(args)});
}

std::vector<SeededMessage> SeededMessages(std::uintptr_t hwnd) {
  std::lock_guard<std::mutex> g(S().m);
  std::vector<SeededMessage> out;
  S().seededMessages.ForEach([&](const SeededMessage& m) {
    if (hwnd == 0 || m.hwnd == hwnd) out.push_back(m);
  });
  return out;
}

void ClearSeededMessages() {
  std::lock_guard<std::mutex> g(S().m);
  S().seededMessages.Clear();
}

bool HasQueue(DWORD tid) {
  std::lock_guard<std::mutex> g(S().m);
  return S().queues.count(tid) != 0;
}

void SetForeground(HWND h) {
  Table().Update([&](json& t) { t["foreground"] = V(h); });
  RaiseForeground(h);
}

std::optional<LRESULT> RunOnThread(DWORD tid, std::function<LRESULT()> fn,
                                   std::optional<std::chrono::nanoseconds> wait) {
  if (wait && tid == CurrentTid()) return fn();
  auto s = std::make_shared<SentMessage>();
  s->hwnd = nullptr;
  s->msg = WM_NULL;
  s->wParam = 0;
  s->lParam = 0;
  s->call = std::move(fn);
  std::unique_lock<std::mutex> lk(S().m);
  auto target = QueueLocked(tid, false);
  if (!target || target->dead) return std::nullopt;
  target->sent.push_back(s);
  S().cv.notify_all();
  if (!wait) return std::nullopt;
  auto deadline = steady_clock::now() + *wait;
  while (!s->done) {
    if (s->failed) return std::nullopt;
    if (S().cv.wait_until(lk, deadline) == std::cv_status::timeout && !s->done) {
      s->cancelled = true;
      return std::nullopt;
    }
  }
  return s->result;
}

void LiftForegroundLock(bool lifted) {
  Table().Update([&](json& t) { t["foregroundLockLifted"] = lifted; });
}

nlohmann::json TableSnapshot() { return Table().Read(); }

sim::SharedJson& WindowTable() { return Table(); }

bool ProcessAlive(DWORD pid) { return PidAlive(pid); }

void ReclaimWindowsOf(DWORD pid) {
  if (pid == 0 || pid == static_cast<DWORD>(::getpid())) return;
  // Most ends find nothing left to do: another process of the root noticed first.
  const json now = Table().Read();
  bool listed = false;
  for (const auto& w : now.value("windows", json::array()))
    if (w.value("pid", DWORD{0}) == pid) listed = true;
  if (!listed) return;
  std::vector<std::uintptr_t> gone;
  Table().Update([&](json& t) {
    gone.clear();
    // The process has ended even while /proc still shows it for a moment.
    auto& ws = t["windows"];
    if (ws.is_array()) {
      json kept = json::array();
      for (auto& w : ws)
        if (w.value("pid", DWORD{0}) == pid)
          gone.push_back(w.value("hwnd", std::uintptr_t{0}));
        else
          kept.push_back(w);
      ws = std::move(kept);
      if (std::find(gone.begin(), gone.end(), t.value("foreground", std::uintptr_t{0})) != gone.end())
        t["foreground"] = 0;
    }
    Prune(t, gone);
  });
  RemoveContents(gone);
}

void WatchWindowOwner(DWORD pid) {
  if (pid == 0 || pid == static_cast<DWORD>(::getpid())) return;
  static std::mutex m;
  static auto* watched = new std::set<std::pair<std::string, DWORD>>;  // (root, pid)
  std::pair<std::string, DWORD> key{sim::Root().string(), pid};
  {
    std::lock_guard<std::mutex> g(m);
    if (!watched->insert(key).second) return;
  }
  const std::uint64_t ticks = sim::LinuxStartTicks(static_cast<int>(pid));
  procimpl::WatchProcessEnd(pid, [key, ticks] {
    {
      std::lock_guard<std::mutex> g(m);
      watched->erase(key);
    }
    ReclaimWindowsOf(key.second);
    sim::ReclaimProcessRecord(key.second, ticks);
  });
}

bool IsLocalWindow(HWND h) {
  std::lock_guard<std::mutex> g(S().m);
  return LocalWindowLocked(V(h));
}

DPI_AWARENESS_CONTEXT ProcessDpi() {
  std::lock_guard<std::mutex> g(S().m);
  return S().processDpi;
}

}  // namespace procimpl::win

}  // namespace w32
