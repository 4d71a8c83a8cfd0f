#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "host.h"

// LeakSanitizer's, when the host is built with it.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace host {

namespace {

std::map<std::string, Maker>& Makers() {
  static auto* makers = new std::map<std::string, Maker>;
  return *makers;
}

// The host's own state lives to its end.
Options& g_options = *new Options;
Scenario*& g_scenario = *new Scenario*(nullptr);
bool g_armed = false;

void RunExitCode() {
  if (!g_armed) return;
  g_armed = false;
  Say("exit code starts");
  g_scenario->AtExit(g_options);
  Say("exit code done");
}

// Made at the host's start, before anything of the libraries: destroyed after all they made.
struct HostGlobal {
  HostGlobal() = default;
  HostGlobal(const HostGlobal&) = delete;
  HostGlobal& operator=(const HostGlobal&) = delete;
  ~HostGlobal() {
    if (g_options.place == Place::Global) RunExitCode();
  }
};
HostGlobal g_global;

Place ParsePlace(const std::string& s) {
  if (s == "global") return Place::Global;
  if (s == "atexit-before") return Place::AtexitBefore;
  if (s == "atexit-after") return Place::AtexitAfter;
  if (s == "none") return Place::None;
  Library::Quit(2, "unknown place " + s);
}

void Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Library::Quit(2, a + " needs a value");
      return argv[++i];
    };
    if (a == "--paneforge") o.paneforge.path = value();
    else if (a == "--perception") o.perception.path = value();
    else if (a == "--perception-first") o.perceptionFirst = true;
    else if (a == "--place") o.place = ParsePlace(value());
    else if (a == "--scenario") o.scenario = value();
    else if (a == "--exit") o.exitCode = std::atoi(value().c_str());
    else if (a == "--folder") o.folder = value();
    else if (a == "--rounds") o.rounds = std::atoi(value().c_str());
    else if (a == "--nodelete") o.paneforge.nodelete = o.perception.nodelete = true;
    else Library::Quit(2, "unknown argument " + a);
  }
  if (o.scenario.empty()) Library::Quit(2, "no --scenario");
}

}  // namespace

bool Library::Load() {
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (nodelete ? RTLD_NODELETE : 0));
  if (!handle) Say("dlopen %s failed: %s", path.c_str(), dlerror());
  return handle != nullptr;
}

bool Library::Unload() {
  void* h = handle;
  handle = nullptr;
  // What a library keeps for the process's life is no longer reachable once it is unmapped:
  // the host's own leaks are looked for before the first unload.
  static bool checked = false;
  if (h && __lsan_do_leak_check && !std::exchange(checked, true)) __lsan_do_leak_check();
  return h && dlclose(h) == 0;
}

void Library::Quit(int code, const std::string& why) {
  Say("gives up (%d): %s", code, why.c_str());
  std::_Exit(code);
}

Registration::Registration(const char* name, Maker make) { Makers()[name] = make; }

Scenario* Make(const std::string& name) {
  auto it = Makers().find(name);
  return it == Makers().end() ? nullptr : it->second();
}

void Say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "host: %s\n", line);
  std::fflush(stderr);
}

void MarkExit() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "\nexit called at %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  std::fflush(stderr);
}

namespace {

// The plainest run: the libraries loaded, nothing called, the exit.
class LoadOnly : public Scenario {
 public:
  void Start(Options&) override { Say("loaded"); }
  void AtExit(Options&) override { Say("nothing to do"); }
};
const Registration kLoadOnly("load-only", []() -> Scenario* { return new LoadOnly; });

}  // namespace

}  // namespace host

namespace {

// A fault says which thread took it (its name), so that a row's failure names the thread whose code
// went; then the signal ends the process as it would have.
void OnFault(int sig) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(gettid()));
  char name[32] = {};
  const int fd = open(path, O_RDONLY);
  ssize_t n = fd >= 0 ? read(fd, name, sizeof name - 1) : 0;
  if (fd >= 0) close(fd);
  if (n > 0 && name[n - 1] == '\n') name[--n] = 0;
  char line[128];
  const int len = std::snprintf(line, sizeof line, "host: signal %d on the thread \"%s\"\n", sig, n > 0 ? name : "?");
  (void)!write(2, line, static_cast<std::size_t>(len));
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace host;
  signal(SIGSEGV, &OnFault);
  signal(SIGBUS, &OnFault);
  Parse(argc, argv, g_options);
  // A sanitizer's runtime starts a thread of its own with the program's first one: made here, it is
  // not taken for one of the libraries' threads.
  std::thread([] {}).join();
  g_scenario = Make(g_options.scenario);
  if (!g_scenario) Library::Quit(2, "unknown scenario " + g_options.scenario);
  if (g_options.place == Place::AtexitBefore) std::atexit(&RunExitCode);
  std::vector<Library*> order;
  if (!g_options.paneforge.path.empty()) order.push_back(&g_options.paneforge);
  if (!g_options.perception.path.empty()) order.insert(g_options.perceptionFirst ? order.begin() : order.end(), &g_options.perception);
  for (Library* l : order)
    if (!l->Load()) Library::Quit(10, "cannot load " + l->path);
  g_scenario->Start(g_options);
  g_armed = g_options.place != Place::None;
  if (g_options.place == Place::AtexitAfter) std::atexit(&RunExitCode);
  MarkExit();
  std::exit(g_options.exitCode);
}
