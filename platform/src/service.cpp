// The service manager: entries in `scm/services.json` (by lower-case name), the dispatcher's
// control socket `scm/<name>.sock` in the service's process.
#include "w32/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/process_internal.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/blocking.h"
#include "w32/sim/identity.h"
#include "w32/sim/inject.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "w32/thread.h"
#include "w32/token.h"

extern char** environ;

namespace w32 {

namespace fs = std::filesystem;

namespace detail::services {
sim::SharedJson& Database();
std::string KeyOf(std::u16string_view name);
DWORD Start(const std::string& key);
DWORD Deliver(const std::string& key, DWORD control);
DWORD StateOf(const nlohmann::json& entry);
}  // namespace detail::services

namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

struct ScObject : sim::KernelObject {
  ScObject(std::string k, DWORD a) : key(std::move(k)), access(a) {}
  const char* Kind() const override { return key.empty() ? "ServiceManager" : "Service"; }
  std::string Name() const override { return key; }
  std::string key;  // empty for the manager
  DWORD access;
};

std::shared_ptr<ScObject> ScOf(SC_HANDLE h) { return sim::LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(h)); }

SC_HANDLE Insert(std::string key, DWORD access) {
  return reinterpret_cast<SC_HANDLE>(sim::InsertHandle(std::make_shared<ScObject>(std::move(key), access)));
}

bool Alive(DWORD pid) {
  return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) &&
         sim::LinuxLive(static_cast<int>(pid));
}

std::string SocketOf(const std::string& key) { return (sim::Root() / "scm" / (key + ".sock")).string(); }

void FillStatus(const nlohmann::json& e, SERVICE_STATUS* s) {
  s->dwServiceType = e.value("type", SERVICE_WIN32_OWN_PROCESS);
  s->dwCurrentState = detail::services::StateOf(e);
  s->dwControlsAccepted = s->dwCurrentState == SERVICE_STOPPED ? 0u : e.value("controls", 0u);
  s->dwWin32ExitCode = e.value("win32ExitCode", 0u);
  s->dwServiceSpecificExitCode = e.value("serviceExitCode", 0u);
  s->dwCheckPoint = e.value("checkpoint", 0u);
  s->dwWaitHint = e.value("waitHint", 0u);
}

// The dispatcher of this process.
struct Dispatcher {
  std::mutex mutex;
  std::string key;
  std::u16string name;
  LPHANDLER_FUNCTION plain = nullptr;
  LPHANDLER_FUNCTION_EX ex = nullptr;
  LPVOID context = nullptr;
  int stopped = -1;  // eventfd, set when SERVICE_STOPPED is reported
  bool active = false;
};

Dispatcher& D() {
  static auto* d = new Dispatcher();
  return *d;
}

// Read-modify-write of one entry; ERROR_SERVICE_DOES_NOT_EXIST without it, else what `fn` answers.
DWORD UpdateEntry(const std::string& key, const std::function<DWORD(nlohmann::json&)>& fn) {
  DWORD err = ERROR_SERVICE_DOES_NOT_EXIST;
  detail::services::Database().Update([&](nlohmann::json& j) {
    auto it = j["services"].find(key);
    if (it != j["services"].end()) err = fn(*it);
  });
  return err;
}

SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<std::uintptr_t>(0x5C0001));

}  // namespace

namespace detail::services {

sim::SharedJson& Database() {
  static std::mutex mutex;
  static std::unique_ptr<sim::SharedJson>& db = *new std::unique_ptr<sim::SharedJson>;
  static std::string& root = *new std::string;
  std::lock_guard<std::mutex> g(mutex);
  if (!db || root != sim::Root().string()) {
    db = std::make_unique<sim::SharedJson>("scm/services.json");
    root = sim::Root().string();
  }
  return *db;
}

std::string KeyOf(std::u16string_view name) {
  std::string key = ToUtf8(name);
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// A service whose process ended without reporting SERVICE_STOPPED reads as stopped.
DWORD StateOf(const nlohmann::json& e) {
  const DWORD state = e.value("state", SERVICE_STOPPED);
  if (state != SERVICE_STOPPED && !Alive(e.value("pid", 0u))) return SERVICE_STOPPED;
  return state;
}

DWORD Start(const std::string& key) {
  nlohmann::json entry;
  DWORD err = ERROR_SUCCESS;
  Database().Update([&](nlohmann::json& j) {
    auto it = j["services"].find(key);
    if (it == j["services"].end() || (it->value("deleted", false) && StateOf(*it) == SERVICE_STOPPED)) {
      err = ERROR_SERVICE_DOES_NOT_EXIST;
      return;
    }
    if (it->value("deleted", false)) {
      err = ERROR_SERVICE_MARKED_FOR_DELETE;
      return;
    }
    if (StateOf(*it) != SERVICE_STOPPED) {
      err = ERROR_SERVICE_ALREADY_RUNNING;
      return;
    }
    if (it->value("startType", SERVICE_DEMAND_START) == SERVICE_DISABLED) {
      err = ERROR_SERVICE_DISABLED;
      return;
    }
    // Claimed before the process runs, so a second start is refused.
    (*it)["state"] = SERVICE_START_PENDING;
    (*it)["pid"] = GetCurrentProcessId();
    (*it)["controls"] = 0;
    entry = *it;
  });
  if (err != ERROR_SUCCESS) return err;

  // The service's environment: ours, plus the marker its dispatcher looks for.
  std::u16string block;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "W32SIM_SERVICE=", 15) == 0) continue;
    block += sim::Widen(*e);
    block += u'\0';
  }
  block += u"W32SIM_SERVICE=" + sim::Widen(key);
  block += u'\0';
  block += u'\0';

  sim::TokenState system;
  system.user = sim::kLocalSystemSid;
  system.integrity = 0x4000;
  system.elevated = true;
  system.session = 0;
  HANDLE token = sim::InsertHandle(std::make_shared<procimpl::TokenObject>(system, TOKEN_ALL_ACCESS, true));
  std::u16string line = sim::Widen(entry.value("binaryPath", ""));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE,
                                       DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(), nullptr, &si, &pi);
  const DWORD launchError = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(token);
  Database().Update([&](nlohmann::json& j) {
    auto& e = j["services"][key];
    if (ok) {
      e["pid"] = pi.dwProcessId;
    } else {
      e["state"] = SERVICE_STOPPED;
      e["pid"] = 0;
    }
  });
  if (!ok) return launchError;
  // Its dispatcher checks the recorded pid, so it runs only once that is written.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return ERROR_SUCCESS;
}

// Hands a control to the service's dispatcher and waits for its handler to have run.
DWORD Deliver(const std::string& key, DWORD control) {
  const std::string path = SocketOf(key);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ERROR_SERVICE_REQUEST_TIMEOUT;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  DWORD err = ERROR_SUCCESS;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, &control, sizeof control, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof control)) {
    err = ERROR_SERVICE_REQUEST_TIMEOUT;
  } else {
    sim::BlockedOutsideClock outside;
    pollfd p{fd, POLLIN, 0};
    char ack = 0;
    // The service manager's own limit for a handler.
    if (::poll(&p, 1, 30000) <= 0 || ::recv(fd, &ack, 1, 0) != 1) err = ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  ::close(fd);
  return err;
}

}  // namespace detail::services

using namespace detail::services;

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR, DWORD dwDesiredAccess) {
  if (auto code = sim::Injected("OpenSCManagerW", dwDesiredAccess)) {
    SetLastError(*code);
    return nullptr;
  }
  if (lpMachineName && *lpMachineName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  constexpr DWORD kReading = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                             GENERIC_READ;
  if ((dwDesiredAccess & ~kReading) != 0 && !sim::CurrentTokenIsElevatedOrSystem()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return Insert({}, dwDesiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, DWORD*, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR) {
  auto m = ScOf(hSCManager);
  if (!m || !m->key.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (auto code = sim::Injected("CreateServiceW", lpServiceName ? lpServiceName : u"")) {
    SetLastError(*code);
    return nullptr;
  }
  if (!(m->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!lpServiceName || !*lpServiceName || !lpBinaryPathName || !*lpBinaryPathName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string key = KeyOf(lpServiceName);
  DWORD err = ERROR_SUCCESS;
  Database().Update([&](nlohmann::json& j) {
    auto& services = j["services"];
    if (auto it = services.find(key); it != services.end()) {
      const bool deleted = it->value("deleted", false);
      if (!deleted) err = ERROR_SERVICE_EXISTS;
      else if (StateOf(*it) != SERVICE_STOPPED) err = ERROR_SERVICE_MARKED_FOR_DELETE;
      if (err != ERROR_SUCCESS) return;
    }
    services[key] = nlohmann::json{
        {"name", ToUtf8(lpServiceName)},
        {"displayName", lpDisplayName ? ToUtf8(lpDisplayName) : ToUtf8(lpServiceName)},
        {"type", dwServiceType},
        {"startType", dwStartType},
        {"errorControl", dwErrorControl},
        {"binaryPath", ToUtf8(lpBinaryPathName)},
        {"loadOrderGroup", lpLoadOrderGroup ? ToUtf8(lpLoadOrderGroup) : ""},
        {"dependencies", lpDependencies ? ToUtf8(lpDependencies) : ""},
        {"account", lpServiceStartName ? ToUtf8(lpServiceStartName) : "LocalSystem"},
        {"description", ""},
        {"state", SERVICE_STOPPED},
        {"pid", 0},
        {"deleted", false},
        {"history", nlohmann::json::array()}};
  });
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return Insert(key, dwDesiredAccess);
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  auto s = ScOf(hService);
  if (!s || s->key.empty()) return Fail(ERROR_INVALID_HANDLE);
  if (auto code = sim::Injected("ChangeServiceConfig2W", s->key, dwInfoLevel)) return Fail(*code);
  if (!(s->access & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION || !lpInfo) return Fail(ERROR_INVALID_LEVEL);
  const auto* d = static_cast<const SERVICE_DESCRIPTIONW*>(lpInfo);
  const std::string text = d->lpDescription ? ToUtf8(d->lpDescription) : "";
  const DWORD err = UpdateEntry(s->key, [&](nlohmann::json& e) {
    e["description"] = text;
    return DWORD{ERROR_SUCCESS};
  });
  return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  auto m = ScOf(hSCManager);
  if (!m || !m->key.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (auto code = sim::Injected("OpenServiceW", lpServiceName ? lpServiceName : u"", dwDesiredAccess)) {
    SetLastError(*code);
    return nullptr;
  }
  if (!lpServiceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string key = KeyOf(lpServiceName);
  auto j = Database().Read();
  auto services = j.value("services", nlohmann::json::object());
  auto it = services.find(key);
  if (it == services.end() || (it->value("deleted", false) && StateOf(*it) == SERVICE_STOPPED)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  constexpr DWORD kChanging = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | DELETE;
  if ((dwDesiredAccess & kChanging) && !sim::CurrentTokenIsElevatedOrSystem()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return Insert(key, dwDesiredAccess);
}

BOOL StartServiceW(SC_HANDLE hService, DWORD, LPCWSTR*) {
  auto s = ScOf(hService);
  if (!s || s->key.empty()) return Fail(ERROR_INVALID_HANDLE);
  if (auto code = sim::Injected("StartServiceW", s->key)) return Fail(*code);
  if (!(s->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  const DWORD err = Start(s->key);
  return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus) {
  auto s = ScOf(hService);
  if (!s || s->key.empty()) return Fail(ERROR_INVALID_HANDLE);
  if (auto code = sim::Injected("ControlService", s->key, dwControl)) return Fail(*code);
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  if (dwControl == SERVICE_CONTROL_STOP && !(s->access & SERVICE_STOP)) return Fail(ERROR_ACCESS_DENIED);
  auto services = Database().Read().value("services", nlohmann::json::object());
  auto it = services.find(s->key);
  if (it == services.end()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const DWORD state = StateOf(*it);
  if (state == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (state != SERVICE_RUNNING) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  const DWORD accepted = it->value("controls", 0u);
  if (dwControl == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP))
    return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if (dwControl == SERVICE_CONTROL_SHUTDOWN) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if (const DWORD err = Deliver(s->key, dwControl); err != ERROR_SUCCESS) return Fail(err);
  FillStatus(Database().Read()["services"][s->key], lpServiceStatus);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus) {
  auto s = ScOf(hService);
  if (!s || s->key.empty()) return Fail(ERROR_INVALID_HANDLE);
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  auto services = Database().Read().value("services", nlohmann::json::object());
  auto it = services.find(s->key);
  if (it == services.end()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  FillStatus(*it, lpServiceStatus);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) {
  auto s = ScOf(hService);
  if (!s || s->key.empty()) return Fail(ERROR_INVALID_HANDLE);
  if (auto code = sim::Injected("DeleteService", s->key)) return Fail(*code);
  if (!(s->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
  const DWORD err = UpdateEntry(s->key, [](nlohmann::json& e) {
    if (e.value("deleted", false)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    e["deleted"] = true;
    return DWORD{ERROR_SUCCESS};
  });
  return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  if (!ScOf(hSCObject)) return Fail(ERROR_INVALID_HANDLE);
  sim::RemoveHandle(reinterpret_cast<HANDLE>(hSCObject));
  return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (auto code = sim::Injected("StartServiceCtrlDispatcherW")) return Fail(*code);
  if (!lpServiceStartTable) return Fail(ERROR_INVALID_PARAMETER);
  const char* marker = std::getenv("W32SIM_SERVICE");
  if (!marker) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  const SERVICE_TABLE_ENTRYW* mine = nullptr;
  for (auto* e = lpServiceStartTable; e->lpServiceName; ++e)
    if (KeyOf(e->lpServiceName) == marker) mine = e;
  auto services = Database().Read().value("services", nlohmann::json::object());
  auto it = services.find(marker);
  // The marker alone is inherited by children; only the process the manager started connects.
  if (!mine || it == services.end() || it->value("pid", 0u) != GetCurrentProcessId())
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  auto& d = D();
  const std::string key = marker;
  const std::string path = SocketOf(key);
  std::error_code ec;
  fs::create_directories(sim::Root() / "scm", ec);
  fs::remove(path, ec);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 8) != 0) {
    if (listenFd >= 0) ::close(listenFd);
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  {
    std::lock_guard<std::mutex> g(d.mutex);
    d.key = key;
    d.name = mine->lpServiceName;
    d.stopped = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.active = true;
  }
  std::u16string name = mine->lpServiceName;
  auto main = mine->lpServiceProc;
  std::thread serviceMain([main, name]() mutable {
    LPWSTR argv[1] = {name.data()};
    main(1, argv);
  });

  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {d.stopped, POLLIN, 0}};
    int r;
    {
      sim::BlockedOutsideClock outside;
      r = ::poll(p, 2, -1);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) break;
    if (!(p[0].revents & POLLIN)) continue;
    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    DWORD control = 0;
    if (::recv(c, &control, sizeof control, 0) == static_cast<ssize_t>(sizeof control)) {
      LPHANDLER_FUNCTION plain;
      LPHANDLER_FUNCTION_EX ex;
      LPVOID context;
      {
        std::lock_guard<std::mutex> g(d.mutex);
        plain = d.plain;
        ex = d.ex;
        context = d.context;
      }
      if (ex) ex(control, 0, nullptr, context);
      else if (plain) plain(control);
      const char ack = 1;
      (void)::send(c, &ack, 1, MSG_NOSIGNAL);
    }
    ::close(c);
  }
  {
    sim::BlockedOutsideClock outside;
    serviceMain.join();
  }
  ::close(listenFd);
  fs::remove(path, ec);
  std::lock_guard<std::mutex> g(d.mutex);
  d.active = false;
  ::close(d.stopped);
  d.stopped = -1;
  d.plain = nullptr;
  d.ex = nullptr;
  return TRUE;
}

namespace {

SERVICE_STATUS_HANDLE Register(LPCWSTR name, LPHANDLER_FUNCTION plain, LPHANDLER_FUNCTION_EX ex, LPVOID context) {
  if (auto code = sim::Injected("RegisterServiceCtrlHandlerW", name ? name : u"")) {
    SetLastError(*code);
    return nullptr;
  }
  auto& d = D();
  std::lock_guard<std::mutex> g(d.mutex);
  if (!d.active || !name || KeyOf(name) != d.key) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!plain && !ex) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  d.plain = plain;
  d.ex = ex;
  d.context = context;
  return kStatusHandle;
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  return Register(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) {
  return Register(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, SERVICE_STATUS* s) {
  if (auto code = sim::Injected("SetServiceStatus", s ? s->dwCurrentState : 0u)) return Fail(*code);
  auto& d = D();
  std::string key;
  int stopped = -1;
  {
    std::lock_guard<std::mutex> g(d.mutex);
    if (!d.active || hServiceStatus != kStatusHandle) return Fail(ERROR_INVALID_HANDLE);
    key = d.key;
    stopped = d.stopped;
  }
  if (!s || s->dwCurrentState < SERVICE_STOPPED || s->dwCurrentState > 7) return Fail(ERROR_INVALID_DATA);
  Database().Update([&](nlohmann::json& j) {
    auto& e = j["services"][key];
    e["state"] = s->dwCurrentState;
    e["controls"] = s->dwControlsAccepted;
    e["win32ExitCode"] = s->dwWin32ExitCode;
    e["serviceExitCode"] = s->dwServiceSpecificExitCode;
    e["checkpoint"] = s->dwCheckPoint;
    e["waitHint"] = s->dwWaitHint;
    e["history"].push_back({{"state", s->dwCurrentState},
                            {"controls", s->dwControlsAccepted},
                            {"win32ExitCode", s->dwWin32ExitCode},
                            {"serviceExitCode", s->dwServiceSpecificExitCode},
                            {"checkpoint", s->dwCheckPoint},
                            {"waitHint", s->dwWaitHint}});
  });
  if (s->dwCurrentState == SERVICE_STOPPED && stopped >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stopped, &one, sizeof one);
  }
  return TRUE;
}

}  // namespace w32
