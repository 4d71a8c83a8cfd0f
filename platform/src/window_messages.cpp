// Message queues of this process's threads: posted and sent messages, WM_QUIT and the pending
// WM_PAINT, the pump calls, and the posts and sends that go to other programs' windows (over their
// channel, or answered by a seeded window itself).
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/process_internal.h"
#include "internal/window_hooks.h"
#include "internal/window_internal.h"
#include "internal/window_local.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"
#include "internal/thread_end.h"

namespace w32 {

using nlohmann::json;
using procimpl::CurrentTid;
namespace wi = procimpl::win;
using namespace wi::local;

namespace {

constexpr auto kHungAfter = std::chrono::seconds(5);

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
QueueOwner& ThisQueueOwner() { return detail::UntilThreadEnd<QueueOwner>::Get(); }

}  // namespace

namespace procimpl::win::local {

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
  ThisQueueOwner().tid = tid;
  return q;
}

}  // namespace procimpl::win::local

namespace {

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

}  // namespace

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

}  // namespace procimpl::win

}  // namespace w32
