// Real processes: the process object of a Linux process (a child this one started, or another
// process met by its pid), and the reaper thread that records how each ends.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/process_local.h"
#include "internal/thread_end.h"
#include "w32/errors.h"
#include "w32/sim/proc.h"
#include "w32/sim/threadlabel.h"

namespace w32 {

using nlohmann::json;
using namespace procimpl;
using namespace procimpl::local;

namespace procimpl::local {

namespace {
thread_local bool tReaper = false;  // this thread is the reaper, which records how processes end
}  // namespace

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

RealProc::~RealProc() {
  if (pidfd >= 0) ::close(pidfd);
  if (!holds) return;
  // The last object for an ended process goes: so may its record, as its process object would.
  try {
    sim::ReleaseProcessRecord(pid);
    bool over = false;
    {
      std::lock_guard<std::mutex> lk(sim::KernelLock());
      over = ended;
    }
    if (over) sim::ReclaimProcessRecord(pid, startTicks);
  } catch (...) {
  }
}

bool RealProc::EndedLocked() {
  if (ended || pidfd < 0) return ended;
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

DWORD RealProc::ExitCode() {
  // Exited, but the reaper may not have recorded the code yet: it does so at once (unless this is
  // the reaper, asking on its way there).
  if (!tReaper) {
    std::unique_lock<std::mutex> lk(sim::KernelLock());
    sim::WaitKernel(lk, steady_clock::now() + std::chrono::seconds(30), [&] { return ended; });
  }
  if (auto rec = host ? std::nullopt : sim::ReadProcessRecord(pid);
      rec && rec->contains("exitCode") && (*rec)["exitCode"].is_number())
    return (*rec)["exitCode"].get<DWORD>();
  {
    std::lock_guard<std::mutex> lk(sim::KernelLock());
    if (terminatedWith) return *terminatedWith;
    if (exitStatus) return static_cast<DWORD>(*exitStatus);
    if (signalled) return 1;
  }
  // The zombie's status while it waits for its parent, when the pid is still that process's.
  if (startTicks == 0 || sim::LinuxStartTicks(static_cast<int>(pid)) == startTicks) {
    if (auto z = sim::LinuxZombieStatus(static_cast<int>(pid))) {
      std::lock_guard<std::mutex> lk(sim::KernelLock());
      exitStatus = *z;  // kept for when its parent has reaped it
      return static_cast<DWORD>(*z);
    }
  }
  return 1;  // died of a signal with no recorded code
}

BOOL RealProc::Terminate(UINT code) {
  if (Ended()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (host) {
    // No record to write the code into (nor one to make, which a later process on the pid
    // would take for its own): this process's objects keep it.
    std::lock_guard<std::mutex> lk(sim::KernelLock());
    terminatedWith = code;
  } else {
    sim::UpdateProcessRecord(pid, [&](json& j) { j["exitCode"] = code; });
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A suspended child's go-ahead is dropped; it dies before running anything.
  std::lock_guard<std::mutex> g(goMutex);
  if (goFd >= 0) {
    ::close(goFd);
    goFd = -1;
  }
  return TRUE;
}

void RealProc::Resume() {
  std::lock_guard<std::mutex> g(goMutex);
  if (goFd >= 0) {
    char go = 'g';
    (void)!::send(goFd, &go, 1, MSG_NOSIGNAL);
    ::close(goFd);
    goFd = -1;
  }
}

}  // namespace procimpl::local

namespace {

// One thread per process watches every process object's pidfd, reaps our children at once and
// records how they ended.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = [] {
      auto* reaper = new Reaper;  // never destroyed: the thread outlives static destruction
      w32::detail::AtCopyUnload([] { Get().Stop(); });
      return reaper;
    }();
    return *r;
  }
  // At an unload of this copy: the thread ends; processes still watched are no longer reported.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  void Watch(std::shared_ptr<RealProc> p) {
    {
      std::lock_guard<std::mutex> g(m_);
      pending_.push_back(std::move(p));
    }
    std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }
  // Runs `gone` on this thread once `pid` has ended (at once when it has already).
  void WatchEnd(DWORD pid, std::function<void()> gone) {
    auto p = std::make_shared<RealProc>();
    p->pid = pid;
    p->pidfd = PidfdOpen(static_cast<pid_t>(pid));
    if (p->pidfd < 0 && errno != ESRCH) return;  // not watchable (out of descriptors): never reported
    {
      std::lock_guard<std::mutex> g(m_);
      ends_.push_back({std::move(p), std::move(gone)});
    }
    std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }

 private:
  Reaper() {
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  void Run() {
    sim::SetThreadLabel("w32 reaper");
    tReaper = true;
    std::vector<std::shared_ptr<RealProc>> watched;
    std::vector<End> ends;
    while (true) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return;
        for (auto& p : pending_) watched.push_back(std::move(p));
        pending_.clear();
        for (auto& e : ends_) ends.push_back(std::move(e));
        ends_.clear();
      }
      // A process that had ended before it was watched (no descriptor) is reported at once.
      std::vector<End> endsLeft;
      for (auto& e : ends)
        if (e.process->pidfd < 0)
          Report(e);
        else
          endsLeft.push_back(std::move(e));
      ends.swap(endsLeft);
      std::vector<pollfd> fds;
      fds.push_back({efd_, POLLIN, 0});
      for (auto& p : watched) fds.push_back({p->pidfd, POLLIN, 0});
      for (auto& e : ends) fds.push_back({e.process->pidfd, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;
      if (fds[0].revents) {
        std::uint64_t v;
        (void)!::read(efd_, &v, sizeof v);
      }
      constexpr short kDone = POLLIN | POLLHUP | POLLERR | POLLNVAL;
      std::vector<std::shared_ptr<RealProc>> still;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        auto& p = watched[i];
        if (!(fds[i + 1].revents & kDone)) {
          still.push_back(p);
          continue;
        }
        Finish(*p);
      }
      std::vector<End> endsStill;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (fds[1 + watched.size() + i].revents & kDone)
          Report(ends[i]);
        else
          endsStill.push_back(std::move(ends[i]));
      }
      watched.swap(still);
      ends.swap(endsStill);
    }
  }
  struct End {
    std::shared_ptr<RealProc> process;  // holds the descriptor
    std::function<void()> gone;
  };
  static void Report(End& e) {
    try {
      if (e.gone) e.gone();
    } catch (...) {
    }
  }
  static void Finish(RealProc& p) {
    std::optional<int> status;
    bool sig = false;
    if (p.child) {
      siginfo_t si{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p.pidfd), &si, WEXITED) == 0) {
        if (si.si_code == CLD_EXITED)
          status = si.si_status;
        else
          sig = true;
      }
      // Others may ask the record for the code once we have reaped the child.
      try {
        sim::UpdateProcessRecord(p.pid, [&](json& j) {
          if (!j.contains("exitCode") || !j["exitCode"].is_number()) j["exitCode"] = status ? *status : 1;
        });
      } catch (...) {
      }
    } else if (p.host && sim::LinuxStartTicks(static_cast<int>(p.pid)) == p.startTicks) {
      // No record keeps a code for it: its status while it waits for its parent is kept here.
      status = sim::LinuxZombieStatus(static_cast<int>(p.pid));
    }
    {
      std::lock_guard<std::mutex> lk(sim::KernelLock());
      p.exitStatus = status;
      p.signalled = sig;
      p.ended = true;
    }
    sim::SignalKernelObjects();
  }

  std::mutex m_;
  std::vector<std::shared_ptr<RealProc>> pending_;
  std::vector<End> ends_;
  bool stopping_ = false;
  int efd_ = -1;
  std::thread thread_;
};

}  // namespace

namespace procimpl {

namespace local {

void WatchReal(std::shared_ptr<RealProc> p) { Reaper::Get().Watch(std::move(p)); }

}  // namespace local

namespace {

// An ended process whose pid another process has taken since.
bool PidTaken(ProcState& s) {
  auto* real = dynamic_cast<RealProc*>(&s);
  if (!real || real->startTicks == 0 || !real->Ended()) return false;
  const std::uint64_t now = sim::LinuxStartTicks(static_cast<int>(real->pid));
  return now != 0 && now != real->startTicks;
}

}  // namespace

std::shared_ptr<ProcState> KnownState(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return SelfState();
  Registry& r = R();
  std::shared_ptr<ProcState> cached;
  {
    std::lock_guard<std::mutex> g(r.m);
    if (auto it = r.known.find(pid); it != r.known.end()) cached = it->second.lock();
  }
  if (cached && !PidTaken(*cached)) return cached;
  const bool recorded = sim::ReadProcessRecord(pid).has_value();
  std::uint64_t ticks = sim::LinuxStartTicks(static_cast<int>(pid));
  if (ticks == 0) return nullptr;
  // A live process the layer did not start (one run from a shell) opens too, as Windows opens any
  // process its user may and every process here runs as one user; one that has ended is unknown.
  if (!recorded && sim::LinuxZombie(static_cast<int>(pid))) return nullptr;
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return nullptr;
  // The descriptor holds the process it was opened on: the pid may have been taken meanwhile.
  if (sim::LinuxStartTicks(static_cast<int>(pid)) != ticks) {
    ::close(fd);
    return nullptr;
  }
  auto st = std::make_shared<RealProc>();
  st->pid = pid;
  st->pidfd = fd;
  st->startTicks = ticks;
  st->host = !recorded;
  if (recorded) {
    sim::HoldProcessRecord(pid);
    st->holds = true;
  }
  {
    std::lock_guard<std::mutex> g(r.m);
    r.known[pid] = st;
  }
  Reaper::Get().Watch(st);
  return st;
}

void WatchProcessEnd(DWORD pid, std::function<void()> gone) { Reaper::Get().WatchEnd(pid, std::move(gone)); }

}  // namespace procimpl

}  // namespace w32
