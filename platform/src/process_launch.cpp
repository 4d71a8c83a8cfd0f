// Starting processes: the image a command line names, the child's command line, folder,
// environment and standard handles, and the start of a real child (fork, then exec once its
// record exists and, unless suspended, at once).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/process_local.h"
#include "internal/process_paths.h"
#include "w32/cmdline.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/sim/root.h"
#include "w32/strings.h"

extern char** environ;

namespace w32 {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace procimpl;
using namespace procimpl::local;

namespace procimpl::local {

std::u16string FileNameOf(std::u16string_view winPath) {
  auto pos = winPath.find_last_of(u"\\/");
  return std::u16string(pos == std::u16string_view::npos ? winPath : winPath.substr(pos + 1));
}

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

BOOL ReturnStarted(const std::shared_ptr<ProcState>& process, DWORD threadId, DWORD creationFlags,
                   PROCESS_INFORMATION* pi) {
  auto th = std::make_shared<ThreadState>();
  th->tid = threadId;
  th->pid = process->pid;
  th->process = process;
  th->suspend = (creationFlags & CREATE_SUSPENDED) ? 1 : 0;
  pi->hProcess = sim::InsertHandle(std::make_shared<ProcessObject>(process, PROCESS_ALL_ACCESS));
  pi->hThread = sim::InsertHandle(std::make_shared<ThreadObject>(th, 0x1FFFFF));
  pi->dwProcessId = process->pid;
  pi->dwThreadId = threadId;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace procimpl::local

namespace {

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

bool HasVar(const std::vector<std::string>& env, const std::string& name) {
  const std::string prefix = name + "=";
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// The Linux host's sanitizer runtime options: no Windows variables, so a block built for a user
// (CreateEnvironmentBlock) lacks them, and a sanitized child would run without the options and
// suppressions its launcher runs with.
constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};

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
  if (auto started = StartScripted(journal, lpApplicationName, cmd, dwCreationFlags, pi)) return *started;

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
    for (const char* name : kSanitizerVariables) {
      const char* value = std::getenv(name);
      if (value && !HasVar(env, name)) env.push_back(std::string(name) + "=" + value);
    }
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
      int fd = bInheritHandles ? InheritableFd(hs[k]) : -1;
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
  WatchReal(st);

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

  return ReturnStarted(st, st->pid, dwCreationFlags, pi);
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

}  // namespace w32
