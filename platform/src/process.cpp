#include "w32/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal/process_internal.h"
#include "internal/process_paths.h"
#include "w32/cmdline.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/root.h"
#include "w32/sim/threadlabel.h"
#include "w32/strings.h"

extern char** environ;

namespace w32 {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace procimpl;

namespace procimpl {

namespace {
// The kernel's id of this thread, asked once per thread (a forked child asks again). A plain
// value, so it stays readable while the thread's other thread_locals are destroyed.
thread_local DWORD tTid = 0;
const bool g_tidForgottenOnFork = [] {
  ::pthread_atfork(nullptr, nullptr, [] { tTid = 0; });
  return true;
}();
}  // namespace

DWORD CurrentTid() {
  if (tTid == 0) tTid = static_cast<DWORD>(::syscall(SYS_gettid));
  return tTid;
}

bool ProcState::Ended() {
  std::lock_guard<std::mutex> lk(sim::KernelLock());
  return EndedLocked();
}

DWORD ProcState::Wait(std::optional<steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lk(sim::KernelLock());
  while (true) {
    auto end = EndTime();
    auto until = deadline;
    if (end && (!until || *end < *until)) until = end;
    bool ok = sim::WaitKernel(lk, until, [&] { return EndedLocked(); });
    if (ok) return WAIT_OBJECT_0;
    if (EndedLocked()) return WAIT_OBJECT_0;
    if (deadline && steady_clock::now() >= *deadline) return WAIT_TIMEOUT;
  }
}

}  // namespace procimpl

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// write() that answers EPIPE instead of raising SIGPIPE (which would end the whole process). The
// signal is also raised when the reader goes while the write blocks with part of it accepted; that
// write returns the part, so the signal is looked for after every write, not only after EPIPE.
ssize_t WriteNoSigpipe(int fd, const void* buf, std::size_t n) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  ssize_t r = ::write(fd, buf, n);
  int err = errno;
  if (!wasPending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

// --- Real processes ------------------------------------------------------------------------------
struct RealProc : ProcState {
  int pidfd = -1;
  bool child = false;
  bool ended = false;                // KernelLock
  std::optional<int> exitStatus;     // exit code, when it exited normally
  bool signalled = false;
  std::uint64_t startTicks = 0;
  bool holds = false;  // this object keeps the process's record (see sim::HoldProcessRecord)
  ~RealProc() override {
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
  bool EndedLocked() override { return ended; }
  DWORD ExitCode() override;
  BOOL Terminate(UINT code) override;
  void Resume() override;
  int goFd = -1;  // write end of the go-ahead pipe while suspended
  std::mutex goMutex;
};

DWORD RealProc::ExitCode() {
  if (auto rec = sim::ReadProcessRecord(pid); rec && rec->contains("exitCode") && (*rec)["exitCode"].is_number())
    return (*rec)["exitCode"].get<DWORD>();
  {
    std::lock_guard<std::mutex> lk(sim::KernelLock());
    if (exitStatus) return static_cast<DWORD>(*exitStatus);
    if (signalled) return 1;
  }
  if (auto z = sim::LinuxZombieStatus(static_cast<int>(pid))) return static_cast<DWORD>(*z);
  return 1;  // died of a signal with no recorded code
}

BOOL RealProc::Terminate(UINT code) {
  if (Ended()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  sim::UpdateProcessRecord(pid, [&](json& j) { j["exitCode"] = code; });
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

// One thread per process watches every process object's pidfd, reaps our children at once and
// records how they ended.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper;  // never destroyed: the thread outlives static destruction
    return *r;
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
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    sim::SetThreadLabel("w32 reaper");
    std::vector<std::shared_ptr<RealProc>> watched;
    std::vector<End> ends;
    while (true) {
      {
        std::lock_guard<std::mutex> g(m_);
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
  int efd_ = -1;
};

// --- Scripted children ---------------------------------------------------------------------------
struct ScriptedProc : ProcState {
  ScriptEntry entry;
  steady_clock::time_point start;
  bool terminated = false;  // KernelLock
  DWORD terminateCode = 0;
  bool EndedLocked() override {
    if (terminated) return true;
    return entry.kind == ScriptEntry::Kind::ExitAfter && steady_clock::now() >= start + entry.after;
  }
  std::optional<steady_clock::time_point> EndTime() override {
    if (entry.kind == ScriptEntry::Kind::ExitAfter) return start + entry.after;
    return std::nullopt;
  }
  DWORD ExitCode() override {
    std::lock_guard<std::mutex> lk(sim::KernelLock());
    return terminated ? terminateCode : entry.exitCode;
  }
  BOOL Terminate(UINT code) override {
    {
      std::lock_guard<std::mutex> lk(sim::KernelLock());
      if (EndedLocked()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      terminated = true;
      terminateCode = code;
    }
    sim::SignalKernelObjects();
    return TRUE;
  }
};

struct Registry {
  std::mutex m;
  bool scripted = false;
  std::deque<ScriptEntry> script;
  DWORD nextScriptedPid = 0x40000000;
  std::map<DWORD, std::weak_ptr<ProcState>> known;
  std::vector<LaunchRecord> launches;
  std::vector<PriorityRecord> priorities;
};

Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

// --- Pipes ---------------------------------------------------------------------------------------
struct PipeEnd : sim::KernelObject {
  PipeEnd(int f, bool w, bool inh) : fd(f), writer(w), inheritable(inh) {}
  ~PipeEnd() override {
    if (fd >= 0) ::close(fd);
  }
  const char* Kind() const override { return writer ? "PipeWrite" : "PipeRead"; }
  BOOL Read(void* buf, DWORD n, DWORD* got) override {
    if (got) *got = 0;
    if (writer) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    while (true) {
      ssize_t r = ::read(fd, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      if (r == 0 && n > 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
      }
      if (got) *got = static_cast<DWORD>(r);
      return TRUE;
    }
  }
  BOOL Write(const void* buf, DWORD n, DWORD* put) override {
    if (put) *put = 0;
    if (!writer) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    DWORD done = 0;
    while (done < n) {
      ssize_t r = WriteNoSigpipe(fd, static_cast<const char*>(buf) + done, n - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // As on Windows: a write the reader left in the middle of is broken (109), one that finds
        // the reader already gone is refused (232).
        SetLastError(errno == EPIPE ? (done > 0 ? ERROR_BROKEN_PIPE : ERROR_NO_DATA) : ERROR_INVALID_HANDLE);
        if (put) *put = done;
        return FALSE;
      }
      done += static_cast<DWORD>(r);
    }
    if (put) *put = done;
    return TRUE;
  }
  int fd;
  bool writer;
  bool inheritable;
};

// --- Helpers -------------------------------------------------------------------------------------
std::u16string FileNameOf(std::u16string_view winPath) {
  auto pos = winPath.find_last_of(u"\\/");
  return std::u16string(pos == std::u16string_view::npos ? winPath : winPath.substr(pos + 1));
}

std::u16string FolderOf(std::u16string_view winPath) {
  auto pos = winPath.find_last_of(u"\\/");
  return pos == std::u16string_view::npos ? std::u16string() : std::u16string(winPath.substr(0, pos));
}

bool HasExtension(std::u16string_view name) {
  auto file = FileNameOf(name);
  return file.find(u'.') != std::u16string::npos;
}

bool HasFolderPart(std::u16string_view name) {
  return name.find_first_of(u"\\/") != std::u16string_view::npos || (name.size() >= 2 && name[1] == u':');
}

bool IsExecutableFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first token of a command line by the program-name rule.
std::u16string FirstToken(std::u16string_view cmd) {
  std::size_t i = 0;
  while (i < cmd.size() && (cmd[i] == u' ' || cmd[i] == u'\t')) ++i;
  std::u16string out;
  if (i < cmd.size() && cmd[i] == u'"') {
    ++i;
    while (i < cmd.size() && cmd[i] != u'"') out.push_back(cmd[i++]);
  } else {
    while (i < cmd.size() && cmd[i] != u' ' && cmd[i] != u'\t') out.push_back(cmd[i++]);
  }
  return out;
}

std::vector<std::u16string> ParseEnvBlock(LPVOID env, bool unicode) {
  std::vector<std::u16string> out;
  if (!env) return out;
  if (unicode) {
    auto* p = static_cast<const char16_t*>(env);
    while (*p) {
      std::u16string s(p);
      p += s.size() + 1;
      out.push_back(std::move(s));
    }
  } else {
    auto* p = static_cast<const char*>(env);
    while (*p) {
      std::string s(p);
      p += s.size() + 1;
      out.push_back(sim::Widen(s));
    }
  }
  return out;
}

void SetVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
            env.end());
  env.push_back(prefix + value);
}

struct Resolved {
  fs::path native;
  std::u16string windows;
};

// Application name given: exactly that file. NULL: the first token, ".exe" added when it has no
// extension, searched in the parent's image folder, the current folder and the Windows PATH.
std::optional<Resolved> ResolveImage(LPCWSTR app, std::u16string_view cmd, DWORD& error) {
  error = ERROR_FILE_NOT_FOUND;
  if (app) {
    std::u16string w = paths::FullWindowsPath(app);
    fs::path n = paths::ToNative(w);
    if (!IsExecutableFile(n)) {
      if (!fs::exists(n.parent_path())) error = ERROR_PATH_NOT_FOUND;
      return std::nullopt;
    }
    return Resolved{n, w};
  }
  std::u16string name = FirstToken(cmd);
  if (name.empty()) {
    error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  if (!HasExtension(name)) name += u".exe";
  std::vector<std::u16string> candidates;
  if (HasFolderPart(name)) {
    candidates.push_back(paths::FullWindowsPath(name));
  } else {
    std::u16string self = sim::Widen(sim::SelfRecord().value("image", std::string()));
    if (!self.empty()) candidates.push_back(FolderOf(self) + u"\\" + name);
    candidates.push_back(paths::CurrentWindowsFolder() + u"\\" + name);
    for (const auto& dir : paths::WindowsSearchPath()) {
      if (dir.empty()) continue;
      std::u16string d = dir;
      while (!d.empty() && (d.back() == u'\\' || d.back() == u'/')) d.pop_back();
      candidates.push_back(d + u"\\" + name);
    }
  }
  for (const auto& c : candidates) {
    fs::path n = paths::ToNative(c);
    if (IsExecutableFile(n)) return Resolved{n, c};
  }
  return std::nullopt;
}

int FdOf(HANDLE h) {
  if (auto p = sim::LookupHandleAs<PipeEnd>(h)) return p->inheritable ? p->fd : -1;
  return -1;
}

BOOL Launch(const sim::TokenState& token, LPCWSTR lpApplicationName, LPWSTR lpCommandLine, BOOL bInheritHandles,
            DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, STARTUPINFOW* si,
            PROCESS_INFORMATION* pi, const char* callName) {
  if (!pi || !si || (!lpApplicationName && !lpCommandLine)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  constexpr DWORD kModelled = CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS |
                              IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS |
                              ABOVE_NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP |
                              CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW;
  if (dwCreationFlags & ~kModelled) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if ((dwCreationFlags & DETACHED_PROCESS) && (dwCreationFlags & CREATE_NEW_CONSOLE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string cmd = lpCommandLine ? std::u16string(lpCommandLine) : std::u16string();
  if (auto code = sim::Injected(callName, lpApplicationName, lpCommandLine, dwCreationFlags)) {
    SetLastError(*code);
    return FALSE;
  }

  LaunchRecord journal;
  journal.application = lpApplicationName ? lpApplicationName : u"";
  journal.commandLine = cmd;
  journal.flags = dwCreationFlags;
  journal.environment = ParseEnvBlock(lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT);
  journal.folder = lpCurrentDirectory ? lpCurrentDirectory : u"";

  // The scripted launcher: no real process.
  {
    Registry& r = R();
    std::unique_lock<std::mutex> g(r.m);
    if (r.scripted) {
      journal.scripted = true;
      std::u16string image = FileNameOf(lpApplicationName ? std::u16string_view(lpApplicationName)
                                                          : std::u16string_view(FirstToken(cmd)));
      auto it = std::find_if(r.script.begin(), r.script.end(), [&](const ScriptEntry& e) {
        return e.image.empty() || Upcase(e.image) == Upcase(image) || Upcase(e.image + u".exe") == Upcase(image);
      });
      if (it == r.script.end() || it->kind == ScriptEntry::Kind::FailToStart) {
        DWORD err = it == r.script.end() ? ERROR_FILE_NOT_FOUND : it->error;
        if (it != r.script.end()) r.script.erase(it);
        journal.error = err;
        r.launches.push_back(journal);
        g.unlock();
        SetLastError(err);
        return FALSE;
      }
      auto st = std::make_shared<ScriptedProc>();
      st->entry = *it;
      r.script.erase(it);
      st->pid = r.nextScriptedPid;
      r.nextScriptedPid += 4;
      st->start = steady_clock::now();
      r.known[st->pid] = st;
      journal.started = true;
      journal.pid = st->pid;
      r.launches.push_back(journal);
      g.unlock();
      auto th = std::make_shared<ThreadState>();
      th->tid = st->pid + 1;
      th->pid = st->pid;
      th->process = st;
      th->suspend = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
      pi->hProcess = sim::InsertHandle(std::make_shared<ProcessObject>(st, PROCESS_ALL_ACCESS));
      pi->hThread = sim::InsertHandle(std::make_shared<ThreadObject>(th, 0x1FFFFF));
      pi->dwProcessId = st->pid;
      pi->dwThreadId = th->tid;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }

  auto fail = [&](DWORD err) {
    journal.error = err;
    JournalLaunch(journal);
    SetLastError(err);
    return FALSE;
  };

  DWORD err = 0;
  auto image = ResolveImage(lpApplicationName, cmd, err);
  if (!image) return fail(err);
  if (::access(image->native.c_str(), X_OK) != 0) return fail(ERROR_ACCESS_DENIED);

  std::string cwd;
  if (lpCurrentDirectory) {
    fs::path d = paths::ToNative(paths::FullWindowsPath(lpCurrentDirectory));
    std::error_code ec;
    if (!fs::is_directory(d, ec)) return fail(ERROR_DIRECTORY);
    cwd = d.string();
  }

  if (cmd.empty()) cmd = u"\"" + image->windows + u"\"";
  std::vector<std::string> argv;
  for (const auto& a : CommandLineToArgv(std::u16string_view(cmd))) argv.push_back(sim::Narrow(a));
  if (argv.empty()) argv.push_back(image->native.string());

  std::vector<std::string> env;
  if (lpEnvironment) {
    for (const auto& e : journal.environment) env.push_back(sim::Narrow(e));
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  SetVar(env, "W32SIM_ROOT", sim::Root().string());
  SetVar(env, "W32SIM_COMMAND_LINE", sim::Narrow(cmd));
  SetVar(env, "W32SIM_PARENT_PID", std::to_string(::getpid()));

  // Standard handles: given ones (inheritable, with bInheritHandles) on 0/1/2, others /dev/null.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int std3[3] = {0, 1, 2};
  if (si->dwFlags & STARTF_USESTDHANDLES) {
    HANDLE hs[3] = {si->hStdInput, si->hStdOutput, si->hStdError};
    for (int k = 0; k < 3; ++k) {
      int fd = bInheritHandles ? FdOf(hs[k]) : -1;
      std3[k] = fd >= 0 ? fd : devnull;
    }
  } else if (dwCreationFlags & DETACHED_PROCESS) {
    std3[0] = std3[1] = std3[2] = devnull;
  }

  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string exe = image->native.string();

  int go[2], errp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
    if (devnull >= 0) ::close(devnull);
    return fail(ERROR_NO_SYSTEM_RESOURCES);
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(go[0]);
    ::close(go[1]);
    ::close(errp[0]);
    ::close(errp[1]);
    if (devnull >= 0) ::close(devnull);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    int moved[3];
    for (int k = 0; k < 3; ++k) moved[k] = ::fcntl(std3[k], F_DUPFD_CLOEXEC, 10);
    for (int k = 0; k < 3; ++k) ::dup2(moved[k], k);
    // Nothing but 0/1/2 reaches the program.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(errp[1], &e, sizeof e);
      ::_exit(127);
    }
    char c = 0;
    ssize_t r;
    do {
      r = ::read(go[0], &c, 1);
    } while (r < 0 && errno == EINTR);
    if (r != 1) ::_exit(1);
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(errp[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(go[0]);
  ::close(errp[1]);
  if (devnull >= 0) ::close(devnull);

  auto st = std::make_shared<RealProc>();
  st->pid = static_cast<DWORD>(pid);
  st->child = true;
  st->pidfd = PidfdOpen(pid);
  st->startTicks = sim::LinuxStartTicks(pid);
  st->goFd = go[1];

  // The record exists before the child runs.
  json rec{{"pid", static_cast<DWORD>(pid)},
           {"startTicks", st->startTicks},
           {"image", sim::Narrow(image->windows)},
           {"native", exe},
           {"commandLine", sim::Narrow(cmd)},
           {"parent", static_cast<DWORD>(::getpid())},
           {"token", token.ToJson()},
           {"startTime", system_clock::now().time_since_epoch().count()},
           {"flags", dwCreationFlags},
           {"suspended", (dwCreationFlags & CREATE_SUSPENDED) != 0},
           {"noWindow", (dwCreationFlags & CREATE_NO_WINDOW) != 0},
           {"detached", (dwCreationFlags & DETACHED_PROCESS) != 0}};
  if (auto self = sim::SelfRecord(); self.contains("job")) {
    if (!(dwCreationFlags & CREATE_BREAKAWAY_FROM_JOB)) rec["job"] = self["job"];
  }
  sim::UpdateProcessRecord(st->pid, [&](json& j) { j = rec; });
  sim::HoldProcessRecord(st->pid);
  st->holds = true;

  {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.m);
    r.known[st->pid] = st;
  }
  Reaper::Get().Watch(st);

  if (!(dwCreationFlags & CREATE_SUSPENDED)) {
    st->Resume();
    int e = 0;
    ssize_t n;
    do {
      n = ::read(errp[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(errp[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
      // The exec failed: the child is gone and the start failed.
      st->Wait(std::nullopt);
      DWORD code = e == ENOEXEC ? ERROR_BAD_EXE_FORMAT : e == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
      std::error_code ec;
      fs::remove(sim::Root() / "proc" / (std::to_string(pid) + ".json"), ec);
      return fail(code);
    }
  } else {
    ::close(errp[0]);
  }

  journal.started = true;
  journal.pid = st->pid;
  JournalLaunch(journal);

  auto th = std::make_shared<ThreadState>();
  th->tid = st->pid;
  th->pid = st->pid;
  th->process = st;
  th->suspend = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  pi->hProcess = sim::InsertHandle(std::make_shared<ProcessObject>(st, PROCESS_ALL_ACCESS));
  pi->hThread = sim::InsertHandle(std::make_shared<ThreadObject>(th, 0x1FFFFF));
  pi->dwProcessId = st->pid;
  pi->dwThreadId = th->tid;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

template <class S>
STARTUPINFOW WidenStartup(const S* a) {
  STARTUPINFOW w{};
  w.cb = sizeof w;
  if (!a) return w;
  w.dwFlags = a->dwFlags;
  w.wShowWindow = a->wShowWindow;
  w.hStdInput = a->hStdInput;
  w.hStdOutput = a->hStdOutput;
  w.hStdError = a->hStdError;
  return w;
}

}  // namespace

namespace procimpl {

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE h) {
  if (h == kCurrentProcess) return std::make_shared<ProcessObject>(SelfState(), PROCESS_ALL_ACCESS);
  auto p = sim::LookupHandleAs<ProcessObject>(h);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

std::shared_ptr<ProcState> SelfState() {
  struct Self : ProcState {
    bool EndedLocked() override { return false; }
    DWORD ExitCode() override { return STILL_ACTIVE; }
    BOOL Terminate(UINT code) override { ExitProcess(code); }
  };
  // Never destroyed: as on Windows, the process's own kernel object outlives its code, so a thread
  // still running at exit (while static destructors run) can still ask about its own process.
  static auto& self = *new std::shared_ptr<Self>([] {
    auto s = std::make_shared<Self>();
    s->pid = static_cast<DWORD>(::getpid());
    return s;
  }());
  return self;
}

std::shared_ptr<ProcState> KnownState(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return SelfState();
  Registry& r = R();
  {
    std::lock_guard<std::mutex> g(r.m);
    if (auto it = r.known.find(pid); it != r.known.end()) {
      if (auto s = it->second.lock()) return s;
    }
  }
  if (!sim::ReadProcessRecord(pid)) return nullptr;
  std::uint64_t ticks = sim::LinuxStartTicks(static_cast<int>(pid));
  if (ticks == 0) return nullptr;
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return nullptr;
  auto st = std::make_shared<RealProc>();
  st->pid = pid;
  st->pidfd = fd;
  st->startTicks = ticks;
  sim::HoldProcessRecord(pid);
  st->holds = true;
  {
    std::lock_guard<std::mutex> g(r.m);
    r.known[pid] = st;
  }
  Reaper::Get().Watch(st);
  return st;
}

bool IsScriptedPid(DWORD pid) { return pid >= 0x40000000u; }

void WatchProcessEnd(DWORD pid, std::function<void()> gone) { Reaper::Get().WatchEnd(pid, std::move(gone)); }

void JournalLaunch(LaunchRecord rec) {
  std::lock_guard<std::mutex> g(R().m);
  R().launches.push_back(std::move(rec));
}
std::vector<LaunchRecord> Launches() {
  std::lock_guard<std::mutex> g(R().m);
  return R().launches;
}
void ClearLaunches() {
  std::lock_guard<std::mutex> g(R().m);
  R().launches.clear();
}
void UseScripted(bool on) {
  std::lock_guard<std::mutex> g(R().m);
  R().scripted = on;
  if (!on) R().script.clear();
}
void AddScript(ScriptEntry e) {
  std::lock_guard<std::mutex> g(R().m);
  R().script.push_back(std::move(e));
}
void JournalPriority(PriorityRecord rec) {
  std::lock_guard<std::mutex> g(R().m);
  R().priorities.push_back(std::move(rec));
}
std::vector<PriorityRecord> Priorities() {
  std::lock_guard<std::mutex> g(R().m);
  return R().priorities;
}

}  // namespace procimpl

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    STARTUPINFOW* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation) {
  return Launch(sim::CurrentToken(), lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags,
                lpEnvironment, lpCurrentDirectory, lpStartupInfo, lpProcessInformation, "CreateProcessW");
}

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, SECURITY_ATTRIBUTES* pa, SECURITY_ATTRIBUTES* ta,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    STARTUPINFOA* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation) {
  std::u16string app = lpApplicationName ? sim::Widen(lpApplicationName) : u"";
  std::u16string cmd = lpCommandLine ? sim::Widen(lpCommandLine) : u"";
  std::u16string dir = lpCurrentDirectory ? sim::Widen(lpCurrentDirectory) : u"";
  STARTUPINFOW si = WidenStartup(lpStartupInfo);
  return Launch(sim::CurrentToken(), lpApplicationName ? app.c_str() : nullptr, lpCommandLine ? cmd.data() : nullptr,
                bInheritHandles, dwCreationFlags, lpEnvironment,
                lpCurrentDirectory ? dir.c_str() : nullptr, lpStartupInfo ? &si : nullptr, lpProcessInformation,
                "CreateProcessA");
}

BOOL CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine, SECURITY_ATTRIBUTES*,
                          SECURITY_ATTRIBUTES*, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                          LPCWSTR lpCurrentDirectory, STARTUPINFOW* lpStartupInfo,
                          PROCESS_INFORMATION* lpProcessInformation) {
  auto tok = sim::LookupHandleAs<TokenObject>(hToken);
  if (!tok) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!tok->primary) {
    SetLastError(1349);  // ERROR_BAD_TOKEN_TYPE: a primary token is needed
    return FALSE;
  }
  return Launch(tok->state, lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags, lpEnvironment,
                lpCurrentDirectory, lpStartupInfo, lpProcessInformation, "CreateProcessAsUserW");
}

BOOL CreatePipe(HANDLE* hReadPipe, HANDLE* hWritePipe, SECURITY_ATTRIBUTES* sa, DWORD) {
  if (!hReadPipe || !hWritePipe) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto code = sim::Injected("CreatePipe")) {
    SetLastError(*code);
    return FALSE;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  bool inherit = sa && sa->bInheritHandle;
  *hReadPipe = sim::InsertHandle(std::make_shared<PipeEnd>(fds[0], false, inherit));
  *hWritePipe = sim::InsertHandle(std::make_shared<PipeEnd>(fds[1], true, inherit));
  return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  auto obj = sim::LookupHandle(hObject);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto p = std::dynamic_pointer_cast<PipeEnd>(obj)) {
    if (dwMask & HANDLE_FLAG_INHERIT) p->inheritable = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
    return TRUE;
  }
  // Other objects never reach a child; only the inherit bit of pipe ends is modelled.
  if ((dwMask & ~HANDLE_FLAG_INHERIT) == 0 && (dwFlags & HANDLE_FLAG_INHERIT) == 0) return TRUE;
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetProcessId(HANDLE Process) {
  auto p = ProcessFromHandle(Process);
  return p ? p->state->pid : 0;
}

void ExitProcess(UINT uExitCode) {
  try {
    sim::SelfRecord();
    sim::UpdateProcessRecord(static_cast<DWORD>(::getpid()), [&](json& j) { j["exitCode"] = uExitCode; });
  } catch (...) {
  }
  std::fflush(nullptr);
  std::exit(static_cast<int>(uExitCode & 0xFF));
}

namespace {

std::string BuildFromArgv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    bool plain = !a.empty() && a.find_first_of(" \t\"") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '"';
    std::size_t bs = 0;
    for (char c : a) {
      if (c == '\\') {
        ++bs;
        continue;
      }
      if (c == '"') {
        out.append(bs * 2 + 1, '\\');
      } else {
        out.append(bs, '\\');
      }
      bs = 0;
      out += c;
    }
    out.append(bs * 2, '\\');
    out += '"';
  }
  return out;
}

struct CommandLines {
  std::u16string wide;
  std::string narrow;
};

CommandLines& Lines() {
  static CommandLines* c = [] {
    auto* l = new CommandLines;
    std::string line;
    const char* env = std::getenv("W32SIM_COMMAND_LINE");
    const char* parent = std::getenv("W32SIM_PARENT_PID");
    if (env && parent && std::strtoul(parent, nullptr, 10) == static_cast<unsigned>(::getppid())) {
      line = env;
    } else {
      line = BuildFromArgv();
    }
    l->narrow = line;
    l->wide = sim::Widen(line);
    return l;
  }();
  return *c;
}

}  // namespace

LPWSTR GetCommandLineW() { return Lines().wide.data(); }
LPSTR GetCommandLineA() { return Lines().narrow.data(); }

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
  if (auto code = sim::Injected("OpenProcess", dwDesiredAccess, dwProcessId)) {
    SetLastError(*code);
    return nullptr;
  }
  if (dwProcessId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ProcState> st = KnownState(dwProcessId);
  if (!st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The tokens decide only a request for more than a lower-integrity caller may have: a name
  // look-up (the limited right) reads no record for them.
  constexpr DWORD kAllowedUp = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  if ((dwDesiredAccess & ~kAllowedUp) != 0 && !IsScriptedPid(dwProcessId) && dwProcessId != GetCurrentProcessId()) {
    if (sim::CurrentToken().integrity < sim::ProcessToken(dwProcessId).integrity) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  return sim::InsertHandle(std::make_shared<ProcessObject>(st, dwDesiredAccess));
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *lpExitCode = p->state->Ended() ? p->state->ExitCode() : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!(p->access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("TerminateProcess", hProcess, uExitCode)) {
    SetLastError(*code);
    return FALSE;
  }
  return p->state->Terminate(uExitCode);
}

namespace {

// A process object knows when its process started: its record is checked against that instead
// of reading /proc again (a name look-up per window list or layout snapshot would).
std::optional<json> RecordOf(const ProcState& st) {
  if (const auto* real = dynamic_cast<const RealProc*>(&st); real && real->startTicks != 0)
    return sim::ReadProcessRecord(st.pid, real->startTicks);
  return sim::ReadProcessRecord(st.pid);
}

std::optional<std::u16string> ImageOf(const ProcState& st) {
  if (st.pid == GetCurrentProcessId()) return sim::Widen(sim::SelfRecord().value("image", std::string()));
  if (auto rec = RecordOf(st)) return sim::Widen(rec->value("image", std::string()));
  if (IsScriptedPid(st.pid)) {
    for (const auto& l : Launches())
      if (l.pid == st.pid) return l.application.empty() ? FirstToken(l.commandLine) : l.application;
  }
  return std::nullopt;
}

}  // namespace

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, DWORD* lpdwSize) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!lpdwSize || !lpExeName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwFlags != 0) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("QueryFullProcessImageNameW", hProcess)) {
    SetLastError(*code);
    return FALSE;
  }
  auto image = ImageOf(*p->state);
  if (!image) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (*lpdwSize <= image->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(image->begin(), image->end(), lpExeName);
  lpExeName[image->size()] = u'\0';
  *lpdwSize = static_cast<DWORD>(image->size());
  return TRUE;
}

BOOL QueryFullProcessImageNameA(HANDLE hProcess, DWORD dwFlags, LPSTR lpExeName, DWORD* lpdwSize) {
  if (!lpdwSize || !lpExeName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string buf(32768, u'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(hProcess, dwFlags, buf.data(), &n)) return FALSE;
  std::string s = sim::Narrow(std::u16string_view(buf.data(), n));
  if (*lpdwSize <= s.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpExeName, s.c_str(), s.size() + 1);
  *lpdwSize = static_cast<DWORD>(s.size());
  return TRUE;
}

BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  BOOL ok = TRUE;
  DWORD err = 0;
  switch (dwPriorityClass) {
    case NORMAL_PRIORITY_CLASS:
    case IDLE_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS:
      break;
    default:
      ok = FALSE;
      err = ERROR_INVALID_PARAMETER;
  }
  if (ok && !(p->access & PROCESS_SET_INFORMATION)) {
    ok = FALSE;
    err = ERROR_ACCESS_DENIED;
  }
  if (ok) {
    if (auto code = sim::Injected("SetPriorityClass", hProcess, dwPriorityClass)) {
      ok = FALSE;
      err = *code;
    }
  }
  if (ok && !IsScriptedPid(p->state->pid)) {
    if (p->state->pid == GetCurrentProcessId()) sim::SelfRecord();
    sim::UpdateProcessRecord(p->state->pid, [&](json& j) { j["priorityClass"] = dwPriorityClass; });
  }
  JournalPriority({"SetPriorityClass", p->state->pid, static_cast<INT32>(dwPriorityClass), ok});
  if (!ok) SetLastError(err);
  return ok;
}

DWORD GetPriorityClass(HANDLE hProcess) {
  auto p = ProcessFromHandle(hProcess);
  if (!p) return 0;
  if (p->state->pid == GetCurrentProcessId()) return sim::SelfRecord().value("priorityClass", NORMAL_PRIORITY_CLASS);
  auto rec = sim::ReadProcessRecord(p->state->pid);
  return rec ? rec->value("priorityClass", NORMAL_PRIORITY_CLASS) : NORMAL_PRIORITY_CLASS;
}

// --- Job objects ---------------------------------------------------------------------------------
namespace {

struct JobObject : sim::KernelObject {
  const char* Kind() const override { return "Job"; }
  ~JobObject() override {
    if (killOnClose) Kill(0);
  }
  std::mutex m;
  std::string id;
  bool killOnClose = false;
  DWORD limitFlags = 0;
  std::vector<std::shared_ptr<ProcState>> members;

  // Members, and the recorded descendants of members, still running.
  void Kill(UINT code) {
    std::vector<std::shared_ptr<ProcState>> ms;
    {
      std::lock_guard<std::mutex> g(m);
      ms = members;
    }
    std::set<DWORD> pids;
    for (auto& p : ms)
      if (!p->Ended()) pids.insert(p->pid);
    // Descendants: processes whose record chain of parents reaches a member.
    for (DWORD pid : sim::LiveRecordedPids()) {
      DWORD cur = pid;
      for (int depth = 0; depth < 64; ++depth) {
        if (pids.count(cur)) {
          pids.insert(pid);
          break;
        }
        auto parent = sim::ParentOf(cur);
        if (!parent) break;
        cur = *parent;
      }
    }
    for (auto& p : ms)
      if (IsScriptedPid(p->pid)) p->Terminate(code);
    for (DWORD pid : pids) {
      if (IsScriptedPid(pid) || pid == GetCurrentProcessId()) continue;
      sim::UpdateProcessRecord(pid, [&](json& j) { j["exitCode"] = code; });
      pid_t pg = ::getpgid(static_cast<pid_t>(pid));
      if (pg == static_cast<pid_t>(pid))
        ::kill(-pg, SIGKILL);
      else
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
};

std::atomic<unsigned> gJobCounter{0};

}  // namespace

HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES*, LPCWSTR lpName) {
  if (lpName && *lpName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // named jobs are not used
    return nullptr;
  }
  if (auto code = sim::Injected("CreateJobObjectW")) {
    SetLastError(*code);
    return nullptr;
  }
  auto job = std::make_shared<JobObject>();
  job->id = std::to_string(::getpid()) + "." + std::to_string(++gJobCounter);
  SetLastError(ERROR_SUCCESS);
  return sim::InsertHandle(job);
}

HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES* sa, LPCSTR lpName) {
  if (lpName && *lpName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  return CreateJobObjectW(sa, nullptr);
}

BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD len) {
  auto job = sim::LookupHandleAs<JobObject>(hJob);
  if (!job) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD flags = 0;
  if (cls == JobObjectExtendedLimitInformation) {
    if (!info || len != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags;
  } else if (cls == JobObjectBasicLimitInformation) {
    if (!info || len != sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    flags = static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION*>(info)->LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
      SetLastError(ERROR_INVALID_PARAMETER);  // an extended-limit flag
      return FALSE;
    }
  } else {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  constexpr DWORD kModelled =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (flags & ~kModelled) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (auto code = sim::Injected("SetInformationJobObject", hJob, flags)) {
    SetLastError(*code);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(job->m);
  job->limitFlags = flags;
  job->killOnClose = (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
  return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
  auto job = sim::LookupHandleAs<JobObject>(hJob);
  auto p = ProcessFromHandle(hProcess);
  if (!job || !p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(p->access & (PROCESS_SET_QUOTA | PROCESS_TERMINATE))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (p->state->Ended()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("AssignProcessToJobObject", hJob, hProcess)) {
    SetLastError(*code);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(job->m);
    job->members.push_back(p->state);
  }
  if (!IsScriptedPid(p->state->pid)) {
    if (p->state->pid == GetCurrentProcessId()) sim::SelfRecord();
    sim::UpdateProcessRecord(p->state->pid, [&](json& j) { j["job"] = job->id; });
  }
  return TRUE;
}

BOOL TerminateJobObject(HANDLE hJob, UINT uExitCode) {
  auto job = sim::LookupHandleAs<JobObject>(hJob);
  if (!job) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto code = sim::Injected("TerminateJobObject", hJob, uExitCode)) {
    SetLastError(*code);
    return FALSE;
  }
  job->Kill(uExitCode);
  return TRUE;
}

// --- Toolhelp ------------------------------------------------------------------------------------
namespace {

struct SnapEntry {
  DWORD pid;
  DWORD parent;
  DWORD threads;
  std::u16string exe;
};

struct SnapshotObject : sim::KernelObject {
  const char* Kind() const override { return "Snapshot"; }
  std::vector<SnapEntry> processes;
  std::vector<std::pair<DWORD, DWORD>> threads;  // tid, owner pid
  std::size_t nextProcess = 0, nextThread = 0;
  std::mutex m;
};

std::vector<DWORD> TasksOf(DWORD pid) {
  std::vector<DWORD> out;
  std::error_code ec;
  // Stepped with an error code: the folder goes when the process is reaped during the walk.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) out.push_back(std::stoul(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The next item of one of the snapshot's lists, with the errors Toolhelp gives: a bad handle, an
// entry whose dwSize is too small, the end of the list.
template <class Item>
std::optional<Item> NextSnapItem(HANDLE h, bool sizeOk, std::vector<Item> SnapshotObject::*list,
                                 std::size_t SnapshotObject::*cursor, bool first) {
  auto snap = sim::LookupHandleAs<SnapshotObject>(h);
  if (!snap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  if (!sizeOk) {
    SetLastError(ERROR_BAD_LENGTH);
    return std::nullopt;
  }
  std::lock_guard<std::mutex> g(snap->m);
  if (first) (*snap).*cursor = 0;
  if ((*snap).*cursor >= ((*snap).*list).size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return std::nullopt;
  }
  return ((*snap).*list)[((*snap).*cursor)++];
}

template <class Entry>
BOOL FillProcess(HANDLE h, Entry* pe, bool first) {
  auto e = NextSnapItem(h, pe && pe->dwSize >= sizeof(Entry), &SnapshotObject::processes,
                        &SnapshotObject::nextProcess, first);
  if (!e) return FALSE;
  DWORD size = pe->dwSize;
  std::memset(pe, 0, sizeof(Entry));
  pe->dwSize = size;
  pe->th32ProcessID = e->pid;
  pe->cntThreads = e->threads;
  pe->th32ParentProcessID = e->parent;
  pe->pcPriClassBase = 8;
  if constexpr (std::is_same_v<Entry, PROCESSENTRY32W>) {
    std::size_t n = std::min<std::size_t>(e->exe.size(), MAX_PATH - 1);
    std::copy(e->exe.begin(), e->exe.begin() + static_cast<std::ptrdiff_t>(n), pe->szExeFile);
  } else {
    std::string s = sim::Narrow(e->exe);
    std::size_t n = std::min<std::size_t>(s.size(), MAX_PATH - 1);
    std::memcpy(pe->szExeFile, s.data(), n);
  }
  return TRUE;
}

BOOL FillThread(HANDLE h, THREADENTRY32* te, bool first) {
  auto e = NextSnapItem(h, te && te->dwSize >= sizeof(THREADENTRY32), &SnapshotObject::threads,
                        &SnapshotObject::nextThread, first);
  if (!e) return FALSE;
  DWORD size = te->dwSize;
  std::memset(te, 0, sizeof *te);
  te->dwSize = size;
  te->th32ThreadID = e->first;
  te->th32OwnerProcessID = e->second;
  te->tpBasePri = 8;
  return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
  if (auto code = sim::Injected("CreateToolhelp32Snapshot", dwFlags)) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  if (dwFlags & ~(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  sim::SelfRecord();
  auto snap = std::make_shared<SnapshotObject>();
  for (DWORD pid : sim::LiveRecordedPids()) {
    auto rec = sim::ReadProcessRecord(pid);
    if (!rec) continue;
    auto tasks = TasksOf(pid);
    if (dwFlags & TH32CS_SNAPPROCESS)
      snap->processes.push_back({pid, rec->value("parent", DWORD{0}), static_cast<DWORD>(tasks.size()),
                                 FileNameOf(sim::Widen(rec->value("image", std::string())))});
    if (dwFlags & TH32CS_SNAPTHREAD)
      for (DWORD t : tasks) snap->threads.emplace_back(t, pid);
  }
  return sim::InsertHandle(snap);
}

BOOL Process32FirstW(HANDLE h, PROCESSENTRY32W* pe) { return FillProcess(h, pe, true); }
BOOL Process32NextW(HANDLE h, PROCESSENTRY32W* pe) { return FillProcess(h, pe, false); }
BOOL Process32First(HANDLE h, PROCESSENTRY32* pe) { return FillProcess(h, pe, true); }
BOOL Process32Next(HANDLE h, PROCESSENTRY32* pe) { return FillProcess(h, pe, false); }
BOOL Thread32First(HANDLE h, THREADENTRY32* te) { return FillThread(h, te, true); }
BOOL Thread32Next(HANDLE h, THREADENTRY32* te) { return FillThread(h, te, false); }

// --- Another process's command line --------------------------------------------------------------
namespace {

// Where the synthetic blocks sit in every target's address space.
constexpr std::uintptr_t kPebAddress = 0x000000B1E2F3A000ull;
constexpr std::uintptr_t kParametersAddress = 0x000001A4C0DE0000ull;
constexpr std::uintptr_t kCommandLineAddress = 0x000001A4C0DE2000ull;

std::u16string CommandLineOf(const ProcState& st) {
  std::optional<json> rec;
  if (st.pid == GetCurrentProcessId()) rec = sim::SelfRecord();
  else rec = sim::ReadProcessRecord(st.pid);
  if (rec) return sim::Widen(rec->value("commandLine", std::string()));
  if (IsScriptedPid(st.pid)) {
    for (const auto& l : Launches())
      if (l.pid == st.pid) return l.commandLine;
  }
  return {};
}

// The three blocks of one target, as its memory would hold them.
struct SyntheticMemory {
  std::vector<std::uint8_t> peb, parameters, commandLine;
};

SyntheticMemory BuildMemory(const ProcState& st) {
  SyntheticMemory m;
  std::u16string cmd = CommandLineOf(st);
  if (cmd.size() > 0x7FFE) cmd.resize(0x7FFE);  // a counted string holds at most 65,534 bytes
  m.commandLine.resize((cmd.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(m.commandLine.data(), cmd.data(), cmd.size() * sizeof(char16_t));
  RTL_USER_PROCESS_PARAMETERS params{};
  params.CommandLine.Length = static_cast<USHORT>(cmd.size() * sizeof(char16_t));
  params.CommandLine.MaximumLength = static_cast<USHORT>(params.CommandLine.Length + sizeof(char16_t));
  params.CommandLine.Buffer = cmd.empty() ? nullptr : reinterpret_cast<char16_t*>(kCommandLineAddress);
  m.parameters.resize(sizeof params);
  std::memcpy(m.parameters.data(), &params, sizeof params);
  PEB peb{};
  peb.ProcessParameters = reinterpret_cast<RTL_USER_PROCESS_PARAMETERS*>(kParametersAddress);
  m.peb.resize(sizeof peb);
  std::memcpy(m.peb.data(), &peb, sizeof peb);
  return m;
}

}  // namespace

NTSTATUS NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, ULONG* ReturnLength) {
  auto p = ProcessFromHandle(ProcessHandle);
  if (!p) return STATUS_INVALID_HANDLE;
  if (auto code = sim::Injected("NtQueryInformationProcess", ProcessHandle, static_cast<INT32>(ProcessInformationClass)))
    return static_cast<NTSTATUS>(*code);
  if (ProcessInformationClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
  if (ProcessInformationLength != sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!ProcessInformation) return STATUS_ACCESS_VIOLATION;
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) return STATUS_ACCESS_DENIED;
  PROCESS_BASIC_INFORMATION info{};
  info.ExitStatus = static_cast<NTSTATUS>(p->state->Ended() ? p->state->ExitCode() : STILL_ACTIVE);
  info.PebBaseAddress = reinterpret_cast<PVOID>(kPebAddress);
  info.AffinityMask = 0xFF;
  info.BasePriority = 8;
  info.UniqueProcessId = p->state->pid;
  info.InheritedFromUniqueProcessId = sim::ParentOf(p->state->pid).value_or(0);
  std::memcpy(ProcessInformation, &info, sizeof info);
  if (ReturnLength) *ReturnLength = sizeof info;
  return STATUS_SUCCESS;
}

BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                       SIZE_T* lpNumberOfBytesRead) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto p = ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  if (!(p->access & PROCESS_VM_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto code = sim::Injected("ReadProcessMemory", hProcess, lpBaseAddress, nSize)) {
    SetLastError(*code);
    return FALSE;
  }
  SyntheticMemory m = BuildMemory(*p->state);
  const auto address = reinterpret_cast<std::uintptr_t>(lpBaseAddress);
  const std::pair<std::uintptr_t, const std::vector<std::uint8_t>*> blocks[] = {
      {kPebAddress, &m.peb}, {kParametersAddress, &m.parameters}, {kCommandLineAddress, &m.commandLine}};
  for (const auto& [base, bytes] : blocks) {
    if (address < base || address >= base + bytes->size()) continue;
    const std::size_t offset = address - base;
    const std::size_t n = std::min<std::size_t>(nSize, bytes->size() - offset);
    if (n && lpBuffer) std::memcpy(lpBuffer, bytes->data() + offset, n);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = n;
    if (n < nSize) {
      SetLastError(ERROR_PARTIAL_COPY);
      return FALSE;
    }
    return TRUE;
  }
  SetLastError(ERROR_PARTIAL_COPY);
  return FALSE;
}

}  // namespace w32
