#include <spawn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "w32/cmdline.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/process.h"
#include "w32/ctl/stub.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/sync.h"
#include "w32/thread.h"
#include "w32/token.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace w32;

// A fresh root with the stub installed as C:\Tools\<name>.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Processes::useReal();
    fs::create_directories(root_.path() / "fs" / "c" / "Tools");
  }
  static void Install(const std::string& name, const nlohmann::json& script) {
    ctl::Stub::install(u"C:\\Tools\\" + std::u16string(name.begin(), name.end()), script);
  }
  PROCESS_INFORMATION Start(std::u16string app, std::u16string cmd, DWORD flags = 0, STARTUPINFOW* si = nullptr,
                            BOOL inherit = FALSE) {
    STARTUPINFOW local{};
    local.cb = sizeof local;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr, inherit, flags,
                               nullptr, nullptr, si ? si : &local, &pi))
        << GetLastError();
    return pi;
  }
  static nlohmann::json StubRecord(DWORD pid) { return ctl::Stub::record(pid); }
  testsupport::ScopedSimRoot root_;
};

TEST_F(ProcessTest, ChildWritesToAPipeAndExitsWithItsCode) {
  Install("child.exe", {{"stdout", "hello from child\n"}, {"exitCode", 3}});
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  ASSERT_TRUE(SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = wr;
  std::u16string cmd = u"\"C:\\Tools\\child.exe\" \"a b\" \"C:\\x\\\\\" \"say \\\"hi\\\"\" \"\" plain";
  PROCESS_INFORMATION pi = Start(u"C:\\Tools\\child.exe", cmd, CREATE_NO_WINDOW, &si, TRUE);
  ASSERT_TRUE(CloseHandle(wr));

  std::string out;
  char buf[256];
  DWORD got = 0;
  while (ReadFile(rd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(out, "hello from child\n");

  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 3u);

  // The child saw exactly our command line, split by the Windows rules.
  nlohmann::json stub = StubRecord(pi.dwProcessId);
  EXPECT_EQ(stub["commandLine"], sim::Narrow(cmd));
  std::vector<std::string> expected = {"C:\\Tools\\child.exe", "a b", "C:\\x\\", "say \"hi\"", "", "plain"};
  EXPECT_EQ(stub["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(stub["env"]["W32SIM_ROOT"], root_.path().string());

  auto rec = ctl::Processes::record(pi.dwProcessId);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["image"], "C:\\Tools\\child.exe");
  EXPECT_EQ((*rec)["parent"], GetCurrentProcessId());
  EXPECT_EQ((*rec)["noWindow"], true);
  CloseHandle(rd);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// A block the caller builds, a user's from CreateEnvironmentBlock among them, has no Linux
// variables: the child gets the block, the stand-in's own and this host's sanitizer options, and
// keeps those the block sets itself. Nothing else of the parent's environment reaches it.
TEST_F(ProcessTest, AnEnvironmentBlockStillCarriesTheHostsSanitizerOptions) {
  const char* names[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};
  std::map<std::string, std::optional<std::string>> before;
  std::map<std::string, std::string> ours;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    before[name] = v ? std::optional<std::string>(v) : std::nullopt;
    // What the parent runs with, plus a flag every sanitizer takes.
    ours[name] = (v ? std::string(v) + " " : std::string()) + "verbosity=0";
    sim::SetEnvironment(name, ours[name].c_str());
  }
  sim::SetEnvironment("PROCESS_TEST_PARENT_ONLY", "1");
  struct Restore {
    std::map<std::string, std::optional<std::string>>& values;
    ~Restore() {
      for (const auto& [name, v] : values) sim::SetEnvironment(name.c_str(), v ? v->c_str() : nullptr);
      sim::SetEnvironment("PROCESS_TEST_PARENT_ONLY", nullptr);
    }
  } restore{before};

  struct Case {
    const char* what;
    std::vector<std::u16string> block;  // its NAME=value entries
    std::map<std::string, std::string> expected;
  };
  std::map<std::string, std::string> carried{{"A", "1"}, {"Path", "C:\\Windows"}};
  for (const auto& [name, v] : ours) carried[name] = v;
  std::map<std::string, std::string> own = carried;
  own["LSAN_OPTIONS"] = "verbosity=0 report_objects=1";
  const Case cases[] = {
      {"a user's block", {u"A=1", u"Path=C:\\Windows"}, carried},
      {"a block with its own LSan options",
       {u"A=1", u"LSAN_OPTIONS=verbosity=0 report_objects=1", u"Path=C:\\Windows"}, own},
  };
  Install("env.exe", {{"exitCode", 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string block;
    for (const auto& entry : c.block) block += entry + u'\0';
    block += u'\0';
    std::u16string cmd = u"env";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(u"C:\\Tools\\env.exe", cmd.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    const nlohmann::json env = StubRecord(pi.dwProcessId)["env"];
    for (const auto& [name, value] : c.expected) EXPECT_EQ(env.value(name, "(unset)"), value) << name;
    EXPECT_EQ(env.value("W32SIM_ROOT", ""), root_.path().string());
    EXPECT_FALSE(env.contains("PROCESS_TEST_PARENT_ONLY"));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

// A process that has exited has its code for every handle at once, as its process object is
// signalled then: a process that saw it end by other means (its parent's word, its pipe) may ask
// straight away.
TEST_F(ProcessTest, AnExitedProcessGivesItsCodeAtOnce) {
  for (DWORD i = 0; i < 40; ++i) {
    Install("quick.exe", {{"exitCode", 10 + i}});
    PROCESS_INFORMATION pi = Start(u"C:\\Tools\\quick.exe", u"quick");
    ASSERT_NE(pi.hProcess, nullptr);
    // Seen gone by the kernel itself, leaving it for the stand-in to reap.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pi.dwProcessId), &si, WEXITED | WNOWAIT | WNOHANG) != 0) break;
      if (si.si_pid != 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), guard);
    }
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 10 + i);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

TEST_F(ProcessTest, NullApplicationNameSearchesTheWindowsPath) {
  Install("big.exe", {{"exitCode", 0xC0000409u}});
  sim::SharedJson("config.json").Update([](nlohmann::json& j) { j["path"] = "C:\\Windows;C:\\Tools\\"; });
  PROCESS_INFORMATION pi = Start({}, u"big --flag");
  ASSERT_NE(pi.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0xC0000409u);
  EXPECT_EQ((*ctl::Processes::record(pi.dwProcessId))["image"], "C:\\Tools\\big.exe");

  std::u16string missing = u"nothere.exe x";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION none{};
  EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &none));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, SnapshotListsRecordedProcessesByWindowsName) {
  Install("Sleeper.exe", {{"neverExit", true}});
  PROCESS_INFORMATION pi = Start(u"C:\\Tools\\Sleeper.exe", u"Sleeper.exe", DETACHED_PROCESS);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  std::vector<DWORD> pids;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    pids.push_back(pe.th32ProcessID);
    if (pe.th32ProcessID == pi.dwProcessId) {
      found = true;
      EXPECT_EQ(std::u16string(pe.szExeFile), u"Sleeper.exe");
      EXPECT_EQ(pe.th32ParentProcessID, GetCurrentProcessId());
    }
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found);
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), GetCurrentProcessId()), pids.end());
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  bool ownThread = false;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    if (te.th32ThreadID == GetCurrentThreadId()) ownThread = te.th32OwnerProcessID == GetCurrentProcessId();
  EXPECT_TRUE(ownThread);
  CloseHandle(snap);

  // Query the image through a limited handle, with the buffer protocol.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
  ASSERT_NE(h, nullptr);
  char16_t buf[MAX_PATH];
  DWORD size = 5;
  EXPECT_FALSE(QueryFullProcessImageNameW(h, 0, buf, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, buf, &size));
  EXPECT_EQ(std::u16string(buf, size), u"C:\\Tools\\Sleeper.exe");
  EXPECT_FALSE(TerminateProcess(h, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);

  ASSERT_TRUE(TerminateProcess(pi.hProcess, 0x1234));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0x1234u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// Processes that exit at once and are reaped while other threads snapshot the processes, open
// them, open their tokens and wait for them: each call gives its documented result and none
// throws, however the reaping falls between its reads of the process.
TEST_F(ProcessTest, AProcessReapedDuringACallIsSimplyGone) {
  fs::create_symlink("/bin/true", root_.path() / "fs" / "c" / "Tools" / "Quick.exe");
  std::atomic<bool> done{false};
  std::atomic<unsigned> rounds{0};
  std::mutex m;
  std::vector<std::string> thrown;
  auto record = [&](const char* what) {
    std::lock_guard<std::mutex> g(m);
    thrown.push_back(what);
  };
  auto reader = [&] {
    while (!done) {
      try {
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
        if (snap == INVALID_HANDLE_VALUE) continue;
        PROCESSENTRY32W pe{};
        pe.dwSize = sizeof pe;
        for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
          HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pe.th32ProcessID);
          if (!h) continue;
          HANDLE token = nullptr;
          if (OpenProcessToken(h, TOKEN_QUERY, &token)) CloseHandle(token);
          WaitForSingleObject(h, 0);
          CloseHandle(h);
        }
        CloseHandle(snap);
        ++rounds;
      } catch (const std::exception& e) {
        record(e.what());
      } catch (...) {
        record("a non-standard exception");
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  for (int i = 0; i < 400; ++i) {
    PROCESS_INFORMATION pi = Start(u"C:\\Tools\\Quick.exe", u"Quick.exe");
    ASSERT_NE(pi.hProcess, nullptr);
    HANDLE token = nullptr;
    // The process object outlives the process: its token opens before, during and after the exit.
    EXPECT_TRUE(OpenProcessToken(pi.hProcess, TOKEN_QUERY, &token)) << GetLastError();
    CloseHandle(token);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30'000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(rounds.load(), 0u);
  EXPECT_EQ(thrown, std::vector<std::string>{});
}

// A test's root ends the programs started in it, and their own plain children, however the test
// leaves: here without a word about them.
TEST(SimRoots, TheProgramsOfARootEndWithIt) {
  PROCESS_INFORMATION pi{};
  fs::path pidFile;
  int grandchild = 0;
  {
    testsupport::ScopedSimRoot root;
    ctl::Processes::useReal();
    const fs::path tools = root.path() / "fs" / "c" / "Tools";
    fs::create_directories(tools);
    pidFile = root.path().parent_path() / (root.path().filename().string() + ".child");
    {
      std::ofstream script(tools / "Tree.exe");
      script << "#!/bin/sh\nsleep 1000 &\necho $! > '" << pidFile.string() << ".tmp'\nmv '" << pidFile.string()
             << ".tmp' '" << pidFile.string() << "'\nwait\n";
    }
    fs::permissions(tools / "Tree.exe", fs::perms::owner_all);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::u16string cmd = u"Tree.exe";
    ASSERT_TRUE(CreateProcessW(u"C:\\Tools\\Tree.exe", cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                               nullptr, nullptr, &si, &pi));
    ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(pidFile); }));
    std::ifstream(pidFile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  }
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30'000), WAIT_OBJECT_0);
  // The kill is sent, not waited for: the grandchild goes once the system delivers it.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return sim::LinuxStartTicks(grandchild) == 0 || sim::LinuxZombie(grandchild); }));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  fs::remove(pidFile);
}

// The walk a reader makes to another process's command line: basic information, the environment
// block, its parameters, then the counted string.
TEST_F(ProcessTest, CommandLineIsReadThroughTheSyntheticEnvironmentBlock) {
  Install("Reader.exe", {{"neverExit", true}});
  std::u16string line = u"Reader.exe -dialogRestart \"a b\"";
  PROCESS_INFORMATION pi = Start(u"C:\\Tools\\Reader.exe", line, DETACHED_PROCESS);
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
  ASSERT_NE(h, nullptr);

  PROCESS_BASIC_INFORMATION pbi{};
  ULONG got = 0;
  EXPECT_EQ(NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, 40, &got), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof pbi, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, sizeof pbi);
  EXPECT_EQ(pbi.UniqueProcessId, pi.dwProcessId);
  EXPECT_EQ(pbi.InheritedFromUniqueProcessId, GetCurrentProcessId());
  EXPECT_EQ(static_cast<DWORD>(pbi.ExitStatus), STILL_ACTIVE);

  PEB peb{};
  SIZE_T read = 0;
  ASSERT_TRUE(ReadProcessMemory(h, pbi.PebBaseAddress, &peb, sizeof peb, &read));
  EXPECT_EQ(read, sizeof peb);
  RTL_USER_PROCESS_PARAMETERS params{};
  ASSERT_TRUE(ReadProcessMemory(h, peb.ProcessParameters, &params, sizeof params, &read));
  ASSERT_EQ(params.CommandLine.Length, line.size() * 2);
  std::u16string back(params.CommandLine.Length / 2, u'\0');
  ASSERT_TRUE(ReadProcessMemory(h, params.CommandLine.Buffer, back.data(), params.CommandLine.Length, &read));
  EXPECT_EQ(back, line);

  // A range past its block, or anywhere else, is a partial copy.
  std::vector<std::uint8_t> big(sizeof params + 8);
  EXPECT_FALSE(ReadProcessMemory(h, peb.ProcessParameters, big.data(), big.size(), &read));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(read, sizeof params);
  EXPECT_FALSE(ReadProcessMemory(h, reinterpret_cast<LPCVOID>(0x1000), big.data(), 4, &read));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(read, 0u);
  CloseHandle(h);

  // Without the rights: access denied on both calls.
  h = OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof pbi, nullptr), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(ReadProcessMemory(h, pbi.PebBaseAddress, &peb, sizeof peb, &read));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(TerminateProcess(h, 9));
  CloseHandle(h);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// A caller that knows when the process started checks the record against that start: a record
// written for another start of the pid is not the process's.
TEST_F(ProcessTest, ARecordReadForAKnownStartIsTakenOnlyForThatStart) {
  constexpr DWORD kPid = 0x3FFFFFF0u;  // no Linux process has it
  sim::UpdateProcessRecord(kPid, [&](nlohmann::json& j) {
    j["pid"] = kPid;
    j["startTicks"] = 77;
    j["image"] = "C:\\Tools\\first.exe";
  });
  auto same = sim::ReadProcessRecord(kPid, 77);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->value("image", std::string()), "C:\\Tools\\first.exe");
  EXPECT_FALSE(sim::ReadProcessRecord(kPid, 78).has_value());
  EXPECT_FALSE(sim::ReadProcessRecord(kPid + 1, 77).has_value());
  sim::UpdateProcessRecord(kPid, [](nlohmann::json& j) { j.erase("startTicks"); });
  EXPECT_TRUE(sim::ReadProcessRecord(kPid, 78).has_value());
}

// An ended process's record goes once nothing can ask it any more: no live holder with an object
// for it and no live parent; its message channel and dead holders' marks go in any case. A reader
// that kept the old record's document sees a later record on the pid.
TEST_F(ProcessTest, AnEndedProcesssRecordIsReclaimedOnceNoLiveHolderOrParentCanAskIt) {
  namespace fs = std::filesystem;
  auto ended = [] {  // a pid that is free again
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<DWORD>(child);
  };
  const pid_t live = ::fork();  // a process that runs for the test
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const fs::path proc = sim::Root() / "proc";
  struct Case {
    const char* what;
    DWORD parent;
    DWORD holder;  // 0: none
    bool reclaimed;
  };
  const DWORD dead = ended();
  const Case cases[] = {
      {"no parent, no holder", 0, 0, true},
      {"a live parent", GetCurrentProcessId(), 0, false},
      {"a parent that ended", dead, 0, true},
      {"a live holder", 0, static_cast<DWORD>(live), false},
      {"a holder that ended", 0, dead, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DWORD pid = ended();
    sim::UpdateProcessRecord(pid, [&](nlohmann::json& j) {
      j = {{"pid", pid}, {"startTicks", 0}, {"image", "C:\\Tools\\gone.exe"}, {"parent", c.parent}};
    });
    for (int read = 0; read < 2; ++read) ASSERT_TRUE(sim::ReadProcessRecord(pid).has_value());  // kept by this reader
    std::ofstream(proc / (std::to_string(pid) + ".sock")) << "";
    if (c.holder) std::ofstream(proc / (std::to_string(pid) + ".by." + std::to_string(c.holder))) << "";
    sim::ReclaimProcessRecord(pid, 0);
    EXPECT_FALSE(fs::exists(proc / (std::to_string(pid) + ".sock")));
    EXPECT_EQ(!fs::exists(proc / (std::to_string(pid) + ".json")), c.reclaimed);
    EXPECT_EQ(!fs::exists(proc / (std::to_string(pid) + ".json.gen")), c.reclaimed);
    EXPECT_EQ(fs::exists(proc / (std::to_string(pid) + ".by." + std::to_string(c.holder))), c.holder == static_cast<DWORD>(live));
    if (!c.reclaimed) continue;
    // The pid's next record is what readers get, not the document they kept of the last one.
    sim::UpdateProcessRecord(pid, [&](nlohmann::json& j) { j = {{"pid", pid}, {"image", "C:\\Tools\\next.exe"}}; });
    auto next = sim::ReadProcessRecord(pid);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->value("image", std::string()), "C:\\Tools\\next.exe");
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST_F(ProcessTest, OpenProcessRefusesALowerIntegrityCaller) {
  Install("svc.exe", {{"neverExit", true}});
  PROCESS_INFORMATION pi = Start(u"C:\\Tools\\svc.exe", u"svc.exe");
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ctl::Token high = ctl::Processes::token(pi.dwProcessId);
  high.integrity = SECURITY_MANDATORY_HIGH_RID;
  high.elevated = true;
  ctl::Processes::setToken(pi.dwProcessId, high);
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId), nullptr);
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pi.dwProcessId);
  ASSERT_NE(limited, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(limited, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  CloseHandle(limited);

  // An elevated caller at high integrity may.
  ctl::Processes::setToken(GetCurrentProcessId(), high);
  HANDLE full = OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId);
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(TerminateProcess(full, 9));
  CloseHandle(full);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, JobKillsItsMembersOnClose) {
  Install("worker.exe", {{"neverExit", true}});
  PROCESS_INFORMATION pi = Start(u"C:\\Tools\\worker.exe", u"worker.exe", CREATE_SUSPENDED);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
  ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
  EXPECT_EQ(ResumeThread(pi.hThread), 1u);
  EXPECT_EQ(ResumeThread(pi.hThread), 0u);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CloseHandle(job));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, BrokenPipesAndSuspendedChildrenEndCleanly) {
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
  ASSERT_TRUE(CloseHandle(rd));
  DWORD put = 0;
  EXPECT_FALSE(WriteFile(wr, "x", 1, &put, nullptr));  // no SIGPIPE: the process goes on
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(wr);

  Install("held.exe", {{"exitCode", 0}});
  PROCESS_INFORMATION pi = Start(u"C:\\Tools\\held.exe", u"held.exe", CREATE_SUSPENDED);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 77));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ResumeThread(pi.hThread), 1u);  // resuming the dead child is harmless
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 77u);
  EXPECT_FALSE(StubRecord(pi.dwProcessId).contains("argv"));  // it never ran
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// The system streams camera frames into ffmpeg's standard input; ffmpeg may end in the middle of one.
TEST_F(ProcessTest, AChildThatEndsInTheMiddleOfAWriteFailsTheWriteAndNotTheWriter) {
  Install("reader.exe", {{"neverExit", true}});  // holds its input and never reads it
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  ASSERT_TRUE(SetHandleInformation(wr, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = rd;
  PROCESS_INFORMATION pi = Start(u"C:\\Tools\\reader.exe", u"reader.exe", CREATE_NO_WINDOW, &si, TRUE);
  ASSERT_TRUE(CloseHandle(rd));

  const std::vector<char> frame(3840u * 2160u, 'x');  // one 4K grey frame, far more than the pipe holds
  std::atomic<pid_t> writerTid{0};
  std::atomic<bool> returned{false};
  BOOL ok = TRUE;
  DWORD err = 0;
  std::thread writer([&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    DWORD put = 0;
    ok = WriteFile(wr, frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr);
    err = GetLastError();
    returned = true;
  });
  // The writer is blocked inside write(2) once the pipe is full.
  auto inWrite = [&] {
    if (returned || writerTid == 0) return false;
    std::ifstream f("/proc/self/task/" + std::to_string(writerTid.load()) + "/syscall");
    long nr = -1;
    return (f >> nr) && nr == SYS_write;
  };
  ASSERT_TRUE(testsupport::Eventually(inWrite));
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
  writer.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, ERROR_BROKEN_PIPE);

  // The next frame finds the reader gone.
  DWORD put = 1;
  EXPECT_FALSE(WriteFile(wr, frame.data(), 4096, &put, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_EQ(put, 0u);
  CloseHandle(wr);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, ScriptedLauncherJournalsAndEndsOnPlatformTime) {
  ctl::Processes::useScripted();
  ctl::Processes::exitAfter(std::chrono::seconds(0), 7, u"WindowRestore.exe");
  ctl::Processes::failToStart(ERROR_ACCESS_DENIED, u"ffmpeg");
  PROCESS_INFORMATION pi = Start(u"C:\\x\\WindowRestore.exe", u"\"C:\\x\\WindowRestore.exe\" \"restore\"",
                                 DETACHED_PROCESS);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 7u);
  std::u16string ff = u"ffmpeg.exe -i x";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION none{};
  EXPECT_FALSE(CreateProcessW(nullptr, ff.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &none));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  auto launches = ctl::Processes::launches();
  ASSERT_GE(launches.size(), 2u);
  auto& l = launches[launches.size() - 2];
  EXPECT_EQ(l.application, u"C:\\x\\WindowRestore.exe");
  EXPECT_EQ(l.commandLine, u"\"C:\\x\\WindowRestore.exe\" \"restore\"");
  EXPECT_EQ(l.flags, DETACHED_PROCESS);
  EXPECT_TRUE(l.started);
  EXPECT_FALSE(launches.back().started);
  ctl::Processes::useReal();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(ThreadDescription, KeepsTheWholeName) {
  std::u16string name = u"Paneforge Window List Thread \u00e9";
  std::thread t([&] {
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), name.c_str()), S_OK);
    LPWSTR back = nullptr;
    ASSERT_EQ(GetThreadDescription(GetCurrentThread(), &back), S_OK);
    EXPECT_EQ(std::u16string(back), name);
    LocalFree(back);
    EXPECT_EQ(ctl::Threads::description(GetCurrentThreadId()), name);
    std::ifstream comm("/proc/self/task/" + std::to_string(GetCurrentThreadId()) + "/comm");
    std::string os;
    std::getline(comm, os);
    EXPECT_EQ(os, "Paneforge Windo");
  });
  t.join();
}

TEST(Threads, SuspendCountsAndPriorities) {
  std::atomic<bool> stop{false};
  std::atomic<DWORD> tid{0};
  std::thread t([&] {
    tid = GetCurrentThreadId();
    while (!stop) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_SET_INFORMATION, FALSE, tid);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SuspendThread(h), 0u);
  EXPECT_EQ(SuspendThread(h), 1u);
  EXPECT_EQ(ResumeThread(h), 2u);
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(ResumeThread(h), 0u);
  EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_FALSE(SetThreadPriority(h, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  auto calls = ctl::Processes::priorityCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].value, THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_TRUE(calls[calls.size() - 2].result);
  HANDLE noAccess = OpenThread(THREAD_QUERY_INFORMATION, FALSE, tid);
  EXPECT_EQ(SuspendThread(noAccess), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenThread(THREAD_ALL_ACCESS, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(noAccess);
  CloseHandle(h);
  stop = true;
  t.join();
}

DWORD WINAPI Worker(LPVOID p) {
  *static_cast<DWORD*>(p) = GetCurrentThreadId();
  return 0x1234ABCDu;
}

TEST(Threads, CreateThreadSuspendedRunsAfterResume) {
  DWORD seen = 0, tid = 0;
  HANDLE h = CreateThread(nullptr, 0, Worker, &seen, CREATE_SUSPENDED, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(seen, tid);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 0x1234ABCDu);
  EXPECT_EQ(GetThreadId(h), tid);
  CloseHandle(h);
}

TEST(Tokens, DefaultTokenAndConsoleSession) {
  testsupport::ScopedSimRoot root;
  HANDLE tok = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(tok, TokenIntegrityLevel, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buf(need);
  ASSERT_TRUE(GetTokenInformation(tok, TokenIntegrityLevel, buf.data(), need, &need));
  auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data());
  DWORD rid = *GetSidSubAuthority(label->Label.Sid, *GetSidSubAuthorityCount(label->Label.Sid) - 1u);
  EXPECT_EQ(rid, SECURITY_MANDATORY_MEDIUM_RID);
  TOKEN_ELEVATION el{};
  ASSERT_TRUE(GetTokenInformation(tok, TokenElevation, &el, sizeof el, &need));
  EXPECT_EQ(el.TokenIsElevated, 0u);
  DWORD session = 0;
  ASSERT_TRUE(GetTokenInformation(tok, TokenSessionId, &session, sizeof session, &need));
  EXPECT_EQ(session, WTSGetActiveConsoleSessionId());

  HANDLE user = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(session, &user));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  ctl::Token system;
  system.user = sim::kLocalSystemSid;
  system.integrity = SECURITY_MANDATORY_SYSTEM_RID;
  system.session = 0;
  ctl::Processes::setToken(GetCurrentProcessId(), system);
  ASSERT_TRUE(WTSQueryUserToken(session, &user));
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(user, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup));
  std::vector<BYTE> ubuf(128);
  ASSERT_TRUE(GetTokenInformation(dup, TokenUser, ubuf.data(), 128, &need));
  HANDLE mine = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &mine));
  std::vector<BYTE> mbuf(128);
  ASSERT_TRUE(GetTokenInformation(mine, TokenUser, mbuf.data(), 128, &need));
  EXPECT_FALSE(EqualSid(reinterpret_cast<TOKEN_USER*>(ubuf.data())->User.Sid,
                        reinterpret_cast<TOKEN_USER*>(mbuf.data())->User.Sid));
  ctl::Sessions::logOff();
  HANDLE none = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(session, &none));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  ctl::Sessions::noConsoleSession();
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  for (HANDLE h : {tok, user, dup, mine}) CloseHandle(h);
}

}  // namespace

namespace {

using namespace w32;

// A process run straight from a shell (posix_spawn, no record in the root), with its standard
// input on a pipe: a line ends it with code 7.
struct OutsideProcess {
  OutsideProcess() {
    int in[2];
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    const char* argv[] = {"/bin/sh", "-c", "read line; exit 7", nullptr};
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    input = in[1];
  }
  ~OutsideProcess() {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void End() { (void)!::write(input, "go\n", 3); }
  void Reap() {
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  pid_t pid = 0;
  int input = -1;
};

// Windows opens any process its user may; here every process runs as one user, so a live process
// the layer did not start opens as one of the same user, from its start to its end.
TEST_F(ProcessTest, AProcessStartedOutsideTheLayerOpensAsOneOfTheSameUser) {
  OutsideProcess outside;
  ASSERT_GT(outside.pid, 0);
  const DWORD pid = static_cast<DWORD>(outside.pid);
  ASSERT_FALSE(sim::ReadProcessRecord(pid).has_value());
  // Also for more than the limited right, by a caller below the default integrity.
  ctl::Token low = ctl::Processes::token(GetCurrentProcessId());
  low.integrity = SECURITY_MANDATORY_LOW_RID;
  ctl::Processes::setToken(GetCurrentProcessId(), low);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(h, nullptr) << GetLastError();
  HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(full, nullptr) << GetLastError();
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A wait ends with the process, and every handle reads its code, kept once its parent reaps it.
  std::atomic<DWORD> waited{WAIT_FAILED};
  std::thread waiter([&] { waited = WaitForSingleObject(full, 60'000); });
  outside.End();
  waiter.join();
  EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 7u);
  outside.Reap();
  ASSERT_TRUE(GetExitCodeProcess(full, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(full);
  CloseHandle(h);
  // Ended and reaped, it is no process any more once the reaper has let its object go (a new
  // process on the pid meanwhile would open as itself); no record was left for its pid.
  EXPECT_TRUE(testsupport::Eventually([&] {
    HANDLE again = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!again) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD now = 0;
    const bool other = GetExitCodeProcess(again, &now) && now == STILL_ACTIVE;
    CloseHandle(again);
    return other;
  }));
  EXPECT_FALSE(fs::exists(root_.path() / "proc" / (std::to_string(pid) + ".json")));

  // One ended by TerminateProcess reads the code it was given.
  OutsideProcess killed;
  ASSERT_GT(killed.pid, 0);
  HANDLE k = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(killed.pid));
  ASSERT_NE(k, nullptr) << GetLastError();
  ASSERT_TRUE(TerminateProcess(k, 0xC0DE));
  EXPECT_EQ(WaitForSingleObject(k, 60'000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(k, &code));
  EXPECT_EQ(code, 0xC0DEu);
  CloseHandle(k);
  EXPECT_FALSE(fs::exists(root_.path() / "proc" / (std::to_string(killed.pid) + ".json")));
}

}  // namespace
