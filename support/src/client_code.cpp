#include "virelith/support/client_code.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "w32/errors.h"
#include "w32/module.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/thread.h"

namespace paneforge::client_code {

// One per thread that ran the client's code or that the engine started; everything in it is
// under the registry's lock, except what only its own thread touches.
struct ThreadRecord {
  int depth = 0;                 // client callbacks the thread is inside
  const char* what = nullptr;    // the outermost one
  w32::DWORD tid = 0;
  std::thread::id id;
  bool ending = false;           // an engine thread whose body has returned
  bool letGo = false;            // its owner stopped without waiting for it
  std::weak_ptr<ThreadRecord> self;  // an engine thread's record, as its Scopes list it
  std::vector<std::shared_ptr<void>> keep;  // what it needs until it ends, once let go
  w32::HMODULE module = nullptr;             // its hold on the module, once let go
};

namespace {

struct Registry {
  std::mutex mutex;
  w32::CondVar changed;
  int waiters = 0;  // threads waiting on `changed`: only then is it signalled
  std::vector<std::shared_ptr<ThreadRecord>> inside;  // records with depth > 0
  std::vector<std::shared_ptr<ThreadRecord>> letGo;   // let go and not ended
  std::vector<std::thread::id> handovers;             // threads holding a Handover
  bool exiting = false;
  std::thread::id exitingThread;
};

// Never destroyed: threads come back from the client's code during static destruction.
Registry& R() {
  static auto* r = new Registry;
  return *r;
}

// The calling thread's record: the engine's for its own threads (kept by the thread's owner), else
// one made for the outermost Scope and dropped with it. Plain pointers: a thread-local with a
// destructor would keep the plug-in loaded until every client thread that ever ran a callback ends.
thread_local ThreadRecord* t_record = nullptr;
thread_local bool t_transient = false;

// Threads running the engine's code inside an export, and whether the calling thread is one; the
// exit's flag beside them, so an export's entry checks it without the lock. Entering, a thread
// counts itself before it reads the flag, and the exit sets the flag before it reads the count:
// either the thread parks or the exit waits for it.
std::atomic<int> g_inExports{0};
std::atomic<bool> g_exiting{false};
thread_local bool t_inExport = false;


void NotifyLocked(Registry& r) {
  if (r.waiters > 0) r.changed.notify_all();
}

[[noreturn]] void ParkForever() {
  static auto* lock = new std::mutex;
  static auto* never = new std::condition_variable;
  std::unique_lock lk(*lock);
  for (;;) never->wait(lk);
}

// Parks the calling thread, out of the count of those running an export's code.
[[noreturn]] void ParkOutOfExports() {
  if (t_inExport) g_inExports.fetch_sub(1);
  ParkForever();
}

// The process is exiting and the calling thread is not the one that exits.
bool ExitingElsewhere() {
  if (!g_exiting.load()) return false;
  auto& r = R();
  std::lock_guard lk(r.mutex);
  return std::this_thread::get_id() != r.exitingThread;
}

std::string NameOf(w32::DWORD tid) {
  std::string name;
  if (w32::HANDLE h = w32::OpenThread(w32::THREAD_QUERY_LIMITED_INFORMATION, w32::FALSE, tid)) {
    w32::LPWSTR text = nullptr;
    if (w32::GetThreadDescription(h, &text) >= 0 && text) {
      name = w32::ToUtf8(std::u16string(text));
      w32::LocalFree(text);
    }
    w32::CloseHandle(h);
  }
  if (name.empty()) name = "thread " + std::to_string(tid);
  return name;
}

struct Seen {
  const char* what;
  w32::DWORD tid;
  std::thread::id id;
  bool letGo;
};

bool HandoverElsewhereLocked(const Registry& r) {
  const auto self = std::this_thread::get_id();
  return std::any_of(r.handovers.begin(), r.handovers.end(), [&](std::thread::id id) { return id != self; });
}

std::vector<Seen> ElsewhereLocked(Registry& r) {
  std::vector<Seen> seen;
  const auto self = std::this_thread::get_id();
  for (const auto& rec : r.inside)
    if (rec->id != self) seen.push_back({rec->what, rec->tid, rec->id, rec->letGo});
  return seen;
}

std::vector<Running> Named(const std::vector<Seen>& seen) {
  std::vector<Running> out;
  for (const auto& s : seen) out.push_back({s.what ? s.what : "", NameOf(s.tid), s.id, s.letGo});
  return out;
}

// A hold on the module this code lies in, for a thread that outlives its owner.
w32::HMODULE TakeModuleReference() {
  w32::HMODULE module = nullptr;
  if (!w32::GetModuleHandleExW(w32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<w32::LPCWSTR>(&TakeModuleReference), &module))
    return nullptr;
  return module;
}

}  // namespace

Scope::Scope(const char* what) noexcept : fromExport_(t_inExport) {
  if (fromExport_) {
    t_inExport = false;
    g_inExports.fetch_sub(1);
  }
  std::shared_ptr<ThreadRecord> made;
  if (!t_record) {
    made = std::make_shared<ThreadRecord>();
    made->tid = w32::GetCurrentThreadId();
    made->id = std::this_thread::get_id();
    t_record = made.get();
    t_transient = true;
  }
  ThreadRecord& rec = *t_record;
  auto& r = R();
  std::lock_guard lk(r.mutex);
  if (rec.depth++ == 0) {
    rec.what = what;
    r.inside.push_back(made ? std::move(made) : rec.self.lock());
  }
  NotifyLocked(r);
}

Scope::~Scope() {
  // Back in the export's code: counted before the exit's flag is read below.
  if (fromExport_) {
    g_inExports.fetch_add(1);
    t_inExport = true;
  }
  ThreadRecord& rec = *t_record;
  auto& r = R();
  std::shared_ptr<ThreadRecord> gone;  // a transient record, freed outside the lock
  {
    std::lock_guard lk(r.mutex);
    // Parked threads stay inside the client's code for whoever would join them.
    if (r.exiting && std::this_thread::get_id() != r.exitingThread) {
      NotifyLocked(r);
    } else {
      if (--rec.depth == 0) {
        rec.what = nullptr;
        auto it = std::find_if(r.inside.begin(), r.inside.end(), [&](const auto& p) { return p.get() == &rec; });
        if (it != r.inside.end()) {
          gone = std::move(*it);
          r.inside.erase(it);
        }
        if (t_transient) {
          t_record = nullptr;
          t_transient = false;
        }
      }
      NotifyLocked(r);
      return;
    }
  }
  ParkOutOfExports();
}

ExportCall::ExportCall() noexcept : outer_(!t_inExport) {
  if (outer_) {
    g_inExports.fetch_add(1);
    t_inExport = true;
  }
  if (ExitingElsewhere()) ParkOutOfExports();
}

ExportCall::~ExportCall() {
  if (ExitingElsewhere()) ParkOutOfExports();
  if (outer_) {
    t_inExport = false;
    g_inExports.fetch_sub(1);
  }
}

Handover::Handover() noexcept {
  auto& r = R();
  std::lock_guard lk(r.mutex);
  r.handovers.push_back(std::this_thread::get_id());
}

void Handover::Release() noexcept {
  if (!std::exchange(held_, false)) return;
  auto& r = R();
  std::lock_guard lk(r.mutex);
  auto it = std::find(r.handovers.begin(), r.handovers.end(), std::this_thread::get_id());
  if (it != r.handovers.end()) r.handovers.erase(it);
  NotifyLocked(r);
}

bool OnThisThread() { return t_record && t_record->depth > 0; }

std::vector<Running> Elsewhere() {
  auto& r = R();
  std::vector<Seen> seen;
  {
    std::lock_guard lk(r.mutex);
    seen = ElsewhereLocked(r);
  }
  return Named(seen);
}

std::vector<Running> WaitElsewhere(w32::steady_clock::time_point deadline) {
  auto& r = R();
  std::vector<Seen> seen;
  {
    std::unique_lock lk(r.mutex);
    ++r.waiters;
    r.changed.wait_until(lk, deadline, [&] { return ElsewhereLocked(r).empty() && !HandoverElsewhereLocked(r); });
    --r.waiters;
    seen = ElsewhereLocked(r);
  }
  return Named(seen);
}

std::shared_ptr<ThreadRecord> NewThreadRecord() { return std::make_shared<ThreadRecord>(); }

EngineThread::EngineThread(std::shared_ptr<ThreadRecord> record) noexcept : record_(std::move(record)) {
  if (!record_) return;
  auto& r = R();
  std::lock_guard lk(r.mutex);
  record_->tid = w32::GetCurrentThreadId();
  record_->id = std::this_thread::get_id();
  record_->self = record_;
  t_record = record_.get();
  t_transient = false;
}

EngineThread::~EngineThread() {
  if (!record_) return;
  auto& r = R();
  bool letGo = false;
  std::vector<std::shared_ptr<void>> keep;
  w32::HMODULE module = nullptr;
  {
    std::lock_guard lk(r.mutex);
    record_->ending = true;
    letGo = record_->letGo;
    if (letGo) {
      keep.swap(record_->keep);
      module = std::exchange(record_->module, nullptr);
      std::erase(r.letGo, record_);
    }
    NotifyLocked(r);
  }
  t_record = nullptr;
  if (!letGo) return;
  // What kept the thread safe goes first (the engine itself may go with it), the module last.
  keep.clear();
  record_.reset();
  if (module) w32::FreeLibraryAndExitThread(module, 0);
}

bool JoinUnlessInClientCode(std::thread& thread, const std::shared_ptr<ThreadRecord>& record,
                            std::shared_ptr<void> keep, w32::steady_clock::time_point joinUntil) {
  if (!thread.joinable()) return true;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return true;
  }
  if (!record) {
    thread.join();
    return true;
  }
  auto& r = R();
  {
    std::unique_lock lk(r.mutex);
    ++r.waiters;
    if (joinUntil != w32::steady_clock::time_point{})
      r.changed.wait_until(lk, joinUntil, [&] { return record->ending; });
    r.changed.wait(lk, [&] { return record->ending || record->depth > 0; });
    --r.waiters;
    if (!record->ending) {
      record->letGo = true;
      if (keep) record->keep.push_back(std::move(keep));
      record->module = TakeModuleReference();
      r.letGo.push_back(record);
      thread.detach();
      return false;
    }
  }
  thread.join();
  return true;
}

bool InClientCode(const std::shared_ptr<ThreadRecord>& record) {
  if (!record) return false;
  auto& r = R();
  std::lock_guard lk(r.mutex);
  return record->depth > 0;
}

Progress WaitForEndOrClientCode(const std::shared_ptr<ThreadRecord>& record, w32::steady_clock::time_point deadline) {
  if (!record) return Progress::Ended;
  auto& r = R();
  std::unique_lock lk(r.mutex);
  ++r.waiters;
  r.changed.wait_until(lk, deadline, [&] { return record->ending || record->depth > 0; });
  --r.waiters;
  if (record->ending) return Progress::Ended;
  return record->depth > 0 ? Progress::InClientCode : Progress::Running;
}

bool ThisThreadLetGo() {
  if (!t_record || t_transient) return false;
  auto& r = R();
  std::lock_guard lk(r.mutex);
  return t_record->letGo;
}

std::size_t LetGoRunning() {
  auto& r = R();
  std::lock_guard lk(r.mutex);
  return r.letGo.size();
}

void KeepUntilLetGoEnded(std::shared_ptr<void> keep) {
  auto& r = R();
  {
    std::lock_guard lk(r.mutex);
    for (auto& rec : r.letGo) rec->keep.push_back(keep);
  }
}

void BeginProcessExit() {
  auto& r = R();
  std::lock_guard lk(r.mutex);
  r.exiting = true;
  r.exitingThread = std::this_thread::get_id();
  g_exiting.store(true);
}

int WaitForExportCalls(std::chrono::milliseconds limit) {
  // Real time: the exit does not wait on a clock a test may hold still.
  const auto until = std::chrono::steady_clock::now() + limit;
  const int mine = t_inExport ? 1 : 0;
  for (;;) {
    const int others = g_inExports.load() - mine;
    if (others <= 0 || std::chrono::steady_clock::now() >= until) return std::max(others, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ProcessExiting() {
  auto& r = R();
  std::lock_guard lk(r.mutex);
  return r.exiting;
}

}  // namespace paneforge::client_code
