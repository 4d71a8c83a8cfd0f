// session-sim: one stand-in machine through two sessions of the whole system, every program its
// own process under its Windows path. The watchdog service starts the client when the glasses
// arrive; run 1 ends as the glasses are unplugged (the client's staged close), run 2 as this
// launcher kills the client. After each run the user's desktop and settings are read back the way
// another program of the machine would see them, one line per check.
//
//   session-sim [--root DIR] [--keep-root] [--out DIR] [--time-scale N] [--runs N]
//
// More runs (--runs) alternate the two ends under the same watchdog: odd runs as run 1, even as run 2.
// Exits 0 only when every check holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checks.h"
#include "machine.h"
#include "pattern.h"
#include "readback.h"
#include "w32/ctl/driverhost_process.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/pipe.h"
#include "w32/ctl/process.h"
#include "w32/ctl/service.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/service.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace sessionsim;

namespace {

struct Options {
  std::string root;
  bool keepRoot = false;
  std::string out;
  double timeScale = 4;
  int runs = 2;
};

void Usage() { std::printf("usage: session-sim [--root DIR] [--keep-root] [--out DIR] [--time-scale N] [--runs N]\n"); }

fs::path BuildFolder() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

w32::ctl::Token AdminToken() {
  w32::ctl::Token t;
  t.elevated = true;
  return t;
}

// Runs a program to its end, as a user would from a console, and returns its exit code.
w32::DWORD RunToEnd(const std::u16string& exe, const std::u16string& arguments) {
  std::u16string line = u"\"" + exe + u"\" " + arguments;
  w32::STARTUPINFOW si{};
  si.cb = sizeof si;
  w32::PROCESS_INFORMATION pi{};
  if (!w32::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, w32::FALSE, w32::DETACHED_PROCESS, nullptr,
                           nullptr, &si, &pi))
    return w32::GetLastError();
  w32::WaitForSingleObject(pi.hProcess, 300000);
  w32::DWORD code = 0;
  w32::GetExitCodeProcess(pi.hProcess, &code);
  w32::CloseHandle(pi.hProcess);
  w32::CloseHandle(pi.hThread);
  return code;
}

w32::DWORD StartDetached(const std::u16string& exe, const std::u16string& arguments) {
  std::u16string line = u"\"" + exe + u"\"" + (arguments.empty() ? u"" : u" " + arguments);
  w32::STARTUPINFOW si{};
  si.cb = sizeof si;
  w32::PROCESS_INFORMATION pi{};
  if (!w32::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, w32::FALSE, w32::DETACHED_PROCESS, nullptr,
                           nullptr, &si, &pi))
    return 0;
  w32::CloseHandle(pi.hProcess);
  w32::CloseHandle(pi.hThread);
  return pi.dwProcessId;
}

bool Terminate(w32::DWORD pid, w32::DWORD code) {
  w32::HANDLE h = w32::OpenProcess(w32::PROCESS_TERMINATE | w32::SYNCHRONIZE, w32::FALSE, pid);
  if (!h) return false;
  const bool ok = w32::TerminateProcess(h, code);
  w32::WaitForSingleObject(h, 30000);
  w32::CloseHandle(h);
  return ok;
}

std::string VigilorLog() { return ReadFileText(w32::sim::Widen(kVigilorLog)); }

// A client that never got to its frame loop: how it ended and the end of what it printed (the
// watchdog starts it without a console, so its output goes beside its report).
void PrintClientLog(w32::DWORD client) {
  const json record = ProcessRecord(client);
  std::printf("[session] client %u: %s, exit code %lld\n", static_cast<unsigned>(client),
              ProcessRunning(client) ? "still running" : "ended",
              static_cast<long long>(record.value("exitCode", std::int64_t{-1})));
  std::ifstream in(w32::sim::Root() / "client-sim" / fmt::format("{}.log", client));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
  for (std::size_t i = from; i < lines.size(); ++i) std::printf("[client %u] %s\n", static_cast<unsigned>(client), lines[i].c_str());
}

// The client whose process started after `after` (by pid order of the records).
w32::DWORD NewClient(const std::vector<w32::DWORD>& before) {
  for (w32::DWORD pid : ProcessesNamed("Virelith.exe"))
    if (std::find(before.begin(), before.end(), pid) == before.end() && ProcessRunning(pid)) return pid;
  return 0;
}

// The service runs as LocalSystem: only the system may stop it.
void StopService() {
  w32::ctl::Token system;
  system.user = w32::sim::kLocalSystemSid;
  system.integrity = 0x4000;
  system.session = 0;
  w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), system);
  w32::ctl::Services::control(u"Vigilor", w32::SERVICE_CONTROL_STOP);
  w32::ctl::Services::waitForState(u"Vigilor", w32::SERVICE_STOPPED, 60s);
  w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), w32::ctl::Token{});
}

struct Run {
  int number = 0;
  w32::DWORD client = 0;
  w32::DWORD desktopApp = 0;
  std::int64_t started = 0;  // platform time: the run's tool is one started since
};

}  // namespace

int SessionMain(const Options& opt) {
  Checks checks;
  Machine m;
  m.build = BuildFolder();
  w32::sim::SharedJson("config.json").Update([&](json& j) { j["timeScale"] = opt.timeScale; });
  w32::ctl::Clock::scaled(opt.timeScale);
  std::printf("[session] sim root %s, time scale %g\n", w32::sim::Root().c_str(), opt.timeScale);

  w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), AdminToken());
  SeedMachine(m);
  SeedClientFiles();
  std::printf("[session] machine seeded: laptop panel, notepad.exe (pid %u) with %zu windows, cursor %u px\n",
              static_cast<unsigned>(m.notepadPid), m.notepad.size(), kUserCursorSize);

  w32::ctl::DriverHostProcess host;
  if (!host.Start((m.build / "bin" / "w32sim-driverhost").string(), {}, 15s, true))
    throw std::runtime_error("the driver host did not start");
  PatternPresenter pattern(host);

  checks.Expect("Vigilor install exits 0", RunToEnd(kServiceExe, u"install") == 0);
  checks.Expect("the service manager starts Vigilor", w32::ctl::Services::start(u"Vigilor") == 0);
  checks.Expect("Vigilor reports running", w32::ctl::Services::waitForState(u"Vigilor", w32::SERVICE_RUNNING, 60s));
  const w32::DWORD service = w32::ctl::Services::service(u"Vigilor").value("pid", 0u);
  checks.Expect("Vigilor runs as LocalSystem in session 0",
                w32::ctl::Processes::token(service).user == w32::sim::kLocalSystemSid &&
                    w32::ctl::Processes::token(service).session == 0);
  // The service reports running before it registers for monitor arrivals, and glasses plugged in
  // before that arrive unseen. Its pipe comes up after the registration.
  checks.Expect("Vigilor listens for the glasses", WaitUntil([&] {
                  const auto pipe = w32::ctl::Pipes::instance(u"\\\\.\\pipe\\Vigilor");
                  return !pipe.is_null() && pipe.value("serverPid", 0u) == service;
                },
                                                             60s));
  // From here on the launcher is the console user.
  w32::ctl::Processes::setToken(w32::GetCurrentProcessId(), w32::ctl::Token{});

  for (int session = 1; session <= opt.runs; ++session) {
    const int number = session % 2 == 1 ? 1 : 2;
    if (opt.runs > 2) std::printf("[session] session %d of %d\n", session, opt.runs);
    // The user brings back the windows the cleanup after a killed client left minimized.
    if (session > 2 && number == 1)
      for (const auto& w : m.notepad) w32::ShowWindow(w.hwnd, static_cast<int>(w.showCmd));
    Run run;
    run.number = number;
    const std::string tag = fmt::format("run {}: ", number);
    const auto clientsBefore = ProcessesNamed("Virelith.exe");
    run.started = w32::system_clock::now().time_since_epoch().count();
    run.desktopApp = StartDetached(kDesktopAppExe, u"");
    checks.Expect(tag + "the desktop app starts", run.desktopApp != 0);

    PlugGlasses(m);
    std::printf("[session] %sglasses %s plugged in\n", tag.c_str(), kGlassesPnpId);
    checks.Expect(tag + "the glasses start one client",
                  WaitUntil([&] { return (run.client = NewClient(clientsBefore)) != 0; }, 60s));
    if (!run.client) break;
    const json record = ProcessRecord(run.client);
    checks.Equal(tag + "client command line", record.value("commandLine", ""),
                 "\"" + w32::ToUtf8(kClientExe) + "\" \"-autorun\"");
    checks.Equal(tag + "client user", w32::ctl::Processes::token(run.client).user,
                 std::string(w32::sim::kDefaultUserSid));
    checks.Expect(tag + "the watchdog logs the client's start",
                  WaitUntil([&] {
                    return VigilorLog().find(fmt::format("Target application started (PID {})", run.client)) !=
                           std::string::npos;
                  },
                            60s));

    // The virtual monitor's swap chain shows the launcher's test pattern.
    pattern.Start();

    // The client reports it has done its session's work (windows captured, pose read).
    const fs::path ready = w32::sim::Root() / "client-sim" / fmt::format("{}.json", run.client);
    if (!checks.Expect(tag + "the client reaches its frame loop", WaitUntil([&] { return fs::exists(ready); }, 120s)))
      PrintClientLog(run.client);
    CheckDesktopMirror(checks, m, number);

    if (number == 1) {
      UnplugGlasses(m);
      std::printf("[session] %sglasses unplugged\n", tag.c_str());
    } else {
      checks.Expect(tag + "the launcher kills the client", Terminate(run.client, 1));
      UnplugGlasses(m);
    }
    checks.Expect(tag + "the client ends", WaitUntil([&] { return !ProcessRunning(run.client); }, 120s));
    pattern.Stop();

    // The watchdog runs the cleanup tool once.
    w32::DWORD tool = 0;
    checks.Expect(tag + "the watchdog starts ZelmorWarden", WaitUntil([&] {
                    for (w32::DWORD pid : ProcessesNamedStartedSince("ZelmorWarden.exe", run.started)) tool = pid;
                    return tool != 0;
                  },
                                                                            60s));
    if (tool) {
      const std::string expected = "\"" + w32::ToUtf8(kToolExe) + "\" \"-pid\" \"" + std::to_string(run.client) +
                                   "\"" + (number == 1 ? " \"-cleanClose\"" : "");
      checks.Equal(tag + "ZelmorWarden command line", ProcessRecord(tool).value("commandLine", ""), expected);
      checks.Expect(tag + "ZelmorWarden ends within 30 s", WaitUntil([&] { return !ProcessRunning(tool); }, 120s));
      // The record takes the exit code once the process is gone.
      WaitUntil([&] { return ProcessRecord(tool).value("exitCode", w32::STILL_ACTIVE) != w32::STILL_ACTIVE; }, 10s);
      checks.Equal(tag + "ZelmorWarden exit code", ProcessRecord(tool).value("exitCode", -1), 0);
    }
    checks.Expect(tag + "the desktop app was ended", WaitUntil([&] { return !ProcessRunning(run.desktopApp); }, 60s));
    if (ProcessRunning(run.desktopApp)) Terminate(run.desktopApp, 1);

    // The client's PNG files outlive the sim root.
    if (!opt.out.empty()) {
      const fs::path from = w32::sim::Root() / "client-sim" / std::to_string(run.client);
      const fs::path to = fs::path(opt.out) / fmt::format("run-{}", session);
      std::error_code ec;
      fs::remove_all(to, ec);
      fs::create_directories(to, ec);
      fs::copy(from, to, fs::copy_options::recursive, ec);
      std::printf("[session] %sthe client's PNG files: %s%s\n", tag.c_str(), to.c_str(), ec ? " (not copied)" : "");
    }
    CheckRun(checks, number, run.client, tool, VigilorLog(),
             ReadFileText(DataFolder() + u"\\zelmorWarden.log"));
    // The second session's start-up restore finds the first session's virtual monitor (the same
    // device, come back) in the stored layout and puts the windows back by their nearest match.
    if (number == 2) {
      const std::string engineLog = ReadFileText(DataFolder() + u"\\sessions\\client-sim\\rur.log");
      checks.Expect(tag + "the layout restore finds the stored virtual monitor and puts the windows back",
                    engineLog.find("RestoreWindow: hwnd") != std::string::npos &&
                        engineLog.find("No matching monitor found in stored layout") == std::string::npos &&
                        engineLog.find("Could not find monitor with deviceID") == std::string::npos &&
                        engineLog.find("Restoring windows by nearest match is done.") != std::string::npos);
    }
    CheckUserWindowsCaptured(checks, m, number, run.client);
    CheckDriverJournal(checks, number, run.client, tool, host);
    ReadBack(checks, m, number, host);
  }

  StopService();
  w32::ctl::PseudoProcesses::end(m.notepadPid);
  host.Stop();
  return checks.Report() ? 0 : 1;
}

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root")
      opt.root = value();
    else if (a == "--keep-root")
      opt.keepRoot = true;
    else if (a == "--out")
      opt.out = value();
    else if (a == "--time-scale")
      opt.timeScale = std::stod(value());
    else if (a == "--runs")
      opt.runs = std::max(1, std::stoi(value()));
    else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path root = opt.root;
  if (root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "session-sim-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    root = tmpl;
  }
  w32::sim::SetEnvironment("W32SIM_ROOT", root.c_str());
  int rc = 1;
  try {
    rc = SessionMain(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session-sim: %s\n", e.what());
  }
  // Whatever of the session still runs (a run cut short, a failed check) ends with the launcher.
  for (const w32::DWORD pid : w32::ctl::Processes::endAll())
    std::printf("[session] ended pid %u, still running at the end\n", static_cast<unsigned>(pid));
  if (opt.root.empty() && !opt.keepRoot) {
    w32::sim::RemoveRoot(root);
  } else {
    std::printf("[session] sim root kept at %s\n", root.c_str());
  }
  return rc;
}
