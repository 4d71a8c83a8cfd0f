#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "logger/logger.h"
#include "quorvane/perception_utils.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "utils/process_utils/process_wrapper.h"
#include "w32/cmdline.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"

using Ombrivance::Utils::BuildCommandLine;
using Ombrivance::Utils::FindExecutable;
using Ombrivance::Utils::ProcessWrapper;
namespace fs = std::filesystem;

namespace {

// Lines delivered by a child, with a wait on a condition (generous real guard).
struct Lines {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(const std::string& l) {
    std::lock_guard lk(m);
    lines.push_back(l);
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return lines.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(m);
    return lines;
  }
};

Lines g_export_lines;
void ExportCallback(const char* line) { g_export_lines.Add(line); }

std::string WindowsPath(const fs::path& native) {
  std::string s = "Z:" + native.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_export_lines.lines.clear();
  }
  // A child program: a shell script with its own interpreter line.
  std::string Script(const std::string& rel, const std::string& body) {
    const fs::path p = dir_.write(rel, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return WindowsPath(p);
  }
  ProcessWrapper::Config Config(const std::string& exe, Lines* lines = nullptr) {
    ProcessWrapper::Config c;
    c.exe = exe;
    if (lines) c.on_output = [lines](const std::string& l) { lines->Add(l); };
    return c;
  }

  testsupport::ScopedSimRoot root_;
  testsupport::TempDir dir_{"util_process"};
  testsupport::PerceptionLogCapture log_;
};

}  // namespace

TEST(ProcessSearch, Table) {
  // PATHEXT extensions are tried lower-cased.
  std::set<std::string> files = {"C:\\bin\\tool.exe", "C:\\bin\\x.bat",         "C:\\other\\tool.exe",
                                 "C:\\other\\only.com", "C:\\apps\\explicit.exe", "C:\\bin\\cat",
                                 "D:\\root.exe"};
  auto exists = [&](const std::string& p) { return files.count(p) > 0; };
  const std::string path = "C:\\bin;;C:\\other\\";
  const std::string pathext = ".COM;.EXE;.BAT";
  struct Case {
    const char* exe;
    std::optional<std::string> found;
  };
  std::vector<Case> cases = {
      {"tool", "C:\\bin\\tool.exe"},              // bare name plus a PATHEXT extension, first folder wins
      {"x", "C:\\bin\\x.bat"},
      {"only", "C:\\other\\only.com"},            // later folder, trailing separator
      {"cat", "C:\\bin\\cat"},                    // the name unchanged comes first
      {"tool.exe", "C:\\bin\\tool.exe"},
      {"C:\\other\\tool.exe", "C:\\other\\tool.exe"},  // an explicit path is run as given
      {"C:\\apps\\explicit", "C:\\apps\\explicit.exe"},
      {"D:\\root", "D:\\root.exe"},
      {"explicit", std::nullopt},                 // not in PATH: the current folder is never searched
      {".\\tool", std::nullopt},
      {"C:\\apps\\tool", std::nullopt},           // a folder part searches only that folder
      {"nothere", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(FindExecutable(c.exe, path, pathext, exists), c.found);
  }
  std::vector<std::string> tried;
  FindExecutable("app", "C:\\a;C:\\b", ".EXE;.Cmd", [&](const std::string& p) {
    tried.push_back(p);
    return false;
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"C:\\a\\app", "C:\\a\\app.exe", "C:\\a\\app.cmd", "C:\\b\\app",
                                             "C:\\b\\app.exe", "C:\\b\\app.cmd"}));
}

TEST(ProcessCommandLine, QuotingRoundTrips) {
  std::vector<std::string> args = {"a b", "C:\\x\\", "say \"hi\"", "", "plain", "back\\\\slash", "tab\there"};
  std::string program = "C:\\Program Files\\app.exe";
  std::string line = BuildCommandLine(program, args);
  std::vector<std::string> expect = {program};
  expect.insert(expect.end(), args.begin(), args.end());
  EXPECT_EQ(w32::CommandLineToArgv(std::string_view(line)), expect);
  EXPECT_EQ(BuildCommandLine("C:\\bin\\p.exe", {"a", "b-c", "d\\e"}), "C:\\bin\\p.exe a b-c d\\e");
}

TEST_F(ProcessTest, OutputStopsAtFirstEmptyLine) {
  Lines lines;
  {
    ProcessWrapper p;
    ASSERT_TRUE(p.Initialize(Config(Script("lines.sh", "printf 'one\\n\\nthree\\n'"), &lines)));
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(p.WaitForExit(), 0);
    EXPECT_TRUE(p.Shutdown());  // already waited for: returns at once
  }  // the destructor joins the reader
  EXPECT_EQ(lines.Get(), (std::vector<std::string>{"one"}));
}

TEST_F(ProcessTest, OutputAfterEmptyLineIsDrainedSoTheChildFinishes) {
  Lines lines;
  std::string body = "printf 'a\\n\\n'\ni=0\nwhile [ $i -lt 2000 ]; do\n"
                     "  echo 0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789\n"
                     "  i=$((i+1))\ndone\nexit 3";
  {
    ProcessWrapper p;
    ASSERT_TRUE(p.Initialize(Config(Script("big.sh", body), &lines)));
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(p.WaitForExit(), 3);
    ASSERT_TRUE(p.Start());  // a second child with the same configuration
    EXPECT_EQ(p.WaitForExit(), 3);
  }
  EXPECT_EQ(lines.Get(), (std::vector<std::string>{"a", "a"}));
}

TEST_F(ProcessTest, ShutdownOfChildThatEndsOnEndOfInput) {
  Lines lines;
  ProcessWrapper p;
  ASSERT_TRUE(p.Initialize(Config(Script("echo.sh", "while read l; do echo \"got $l\"; done\nexit 0"), &lines)));
  ASSERT_TRUE(p.Start());
  EXPECT_TRUE(p.ProcessInput("hello"));
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_TRUE(p.Shutdown());
  EXPECT_EQ(lines.Get(), (std::vector<std::string>{"got hello"}));
  EXPECT_TRUE(log_.containsInOrder({"[info] Shuting down process - Closing pipe", "[info] Waiting for process to finish",
                            "[info] Shuting down process: Done(0)"}));
  EXPECT_FALSE(log_.containsSubstring("Terminating process"));
  EXPECT_FALSE(p.IsAttached());
  EXPECT_TRUE(p.Shutdown());
  EXPECT_FALSE(p.ProcessInput("late"));
  EXPECT_TRUE(log_.containsSubstring("[error] Process not running"));
}

TEST_F(ProcessTest, ShutdownOfChildThatIgnoresEndOfInput) {
  int terminated = 0;
  ProcessWrapper p;
  auto c = Config(Script("stubborn.sh", "exec sleep 30"));
  c.on_terminate = [&] { ++terminated; };
  ASSERT_TRUE(p.Initialize(c));
  ASSERT_TRUE(p.Start());
  EXPECT_FALSE(p.Shutdown());
  EXPECT_EQ(terminated, 1);
  EXPECT_TRUE(log_.containsInOrder({"[info] Shuting down process - Closing pipe", "[info] Waiting for process to finish",
                            "[info] Terminating process", "[info] Calling on terminate callback",
                            "[info] Shuting down process: Done(259)"}));
  EXPECT_FALSE(p.IsAttached());
  EXPECT_TRUE(p.Shutdown());
}

TEST_F(ProcessTest, StartTwiceAndConfigurationWhileRunning) {
  ProcessWrapper p;
  ASSERT_TRUE(p.Initialize(Config(Script("cat.sh", "exec cat"))));
  ASSERT_TRUE(p.Start());
  EXPECT_FALSE(p.Start());
  EXPECT_TRUE(log_.containsSubstring("[error] Process already running"));
  EXPECT_FALSE(p.SetConfig(Config("other")));
  EXPECT_NE(p.GetConfig().exe, "other");
  EXPECT_TRUE(p.Shutdown());
  ASSERT_TRUE(p.Start());
  EXPECT_TRUE(p.Shutdown());
}

TEST_F(ProcessTest, WriteToChildThatClosedItsInputFails) {
  Lines lines;
  ProcessWrapper p;
  ASSERT_TRUE(p.Initialize(Config(Script("closer.sh", "exec 0<&-\necho closed\nexec sleep 30"), &lines)));
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_FALSE(p.ProcessInput("nobody reads this"));
  EXPECT_FALSE(p.ProcessInputBytes("x", 1));
  EXPECT_FALSE(p.Shutdown());
}

TEST_F(ProcessTest, WaitErrorStillEndsTheChild) {
  Lines lines;
  ProcessWrapper p;
  ASSERT_TRUE(p.Initialize(Config(Script("sleeper.sh", "echo up\nexec sleep 30"), &lines)));
  ASSERT_TRUE(p.Start());
  w32::ctl::Fault f;
  f.call = "WaitForSingleObject";
  f.code = 6;  // ERROR_INVALID_HANDLE
  f.occurrence = w32::ctl::Occurrence::next(1);
  ASSERT_TRUE(lines.WaitFor(1));
  auto id = w32::ctl::Inject::arm(f);
  EXPECT_FALSE(p.Shutdown());  // killed, waited for and its reader joined all the same
  w32::ctl::Inject::disarm(id);
  EXPECT_TRUE(log_.containsSubstring("[error] Failed to stop process, "));
  EXPECT_FALSE(p.IsAttached());
}

TEST_F(ProcessTest, WorkingFolderArgumentsAndReadLine) {
  fs::path work = dir_ / "work dir";
  fs::create_directories(work);
  ProcessWrapper p;
  // The child answers one line per line it reads, so it is alive at every write.
  auto c = Config(Script("show.sh", "pwd -P\nfor a in \"$@\"; do read x; printf '[%s]\\n' \"$a\"; done\n"
                                    "read x\necho \"in:$x\"\nread y"));
  c.working_dir = WindowsPath(work);
  c.args = {"a b", "C:\\x\\", "say \"hi\"", "", "plain"};
  ASSERT_TRUE(p.Initialize(c));
  ASSERT_TRUE(p.Start());
  // Without a reader the owner reads the lines itself.
  EXPECT_EQ(p.ProcessInputAndReadLine("1"), work.string());
  EXPECT_EQ(p.ProcessInputAndReadLine("2"), "[a b]");
  EXPECT_EQ(p.ProcessInputAndReadLine("3"), "[C:\\x\\]");
  EXPECT_EQ(p.ProcessInputAndReadLine("4"), "[say \"hi\"]");
  EXPECT_EQ(p.ProcessInputAndReadLine("5"), "[]");
  char buf[8] = {};
  EXPECT_TRUE(p.ProcessInputAndRead("6", buf, 8));
  EXPECT_EQ(std::string(buf, 8), "[plain]\n");
  EXPECT_EQ(p.ProcessInputAndReadLine("7"), "in:6");
  EXPECT_EQ(p.WaitForExit(), 0);
}

TEST_F(ProcessTest, ExplicitPathAndPathSearch) {
  w32::ctl::Environment::setMachineVariable("PATH", WindowsPath(dir_ / "a") + ";" + WindowsPath(dir_ / "none"));
  w32::ctl::Environment::setMachineVariable("PATHEXT", ".COM;.EXE;.SH");
  Script("a/child.sh", "echo A");
  std::string explicit_b = Script("b/child.sh", "echo B");
  Script("cwdonly.sh", "echo C");
  for (auto [exe, expect] : std::vector<std::pair<std::string, std::string>>{{explicit_b, "B"}, {"child", "A"}}) {
    SCOPED_TRACE(exe);
    Lines lines;
    {
      ProcessWrapper p;
      ASSERT_TRUE(p.Initialize(Config(exe, &lines)));
      ASSERT_TRUE(p.Start());
      EXPECT_EQ(p.WaitForExit(), 0);
    }
    EXPECT_EQ(lines.Get(), std::vector<std::string>{expect});
  }
  ProcessWrapper p;
  ASSERT_TRUE(p.Initialize(Config("cwdonly")));
  EXPECT_FALSE(p.Start());
  EXPECT_TRUE(log_.containsSubstring("[error] Executable (cwdonly) not found in PATH"));
}

TEST_F(ProcessTest, ExportsFollowTheClientOrder) {
  ProcessHandle* h = create_process();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log_.containsSubstring("[info] Creating process instance"));
  std::int32_t code = 42;
  EXPECT_EQ(wait_for_exit(h, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shutdown_process(h), 0);

  std::string exe = Script("echo.sh", "while read l; do echo \"$l\"; done");
  std::string yaml = "exe: '" + exe + "'\nworking_dir: ''\nargs: []\n";
  for (const char* bad : {"exe: x\nargs: []\n", "exe: x\nworking_dir: ''\nargs: 3\n", "[1, 2", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(initialize_process(h, bad), 1);
  }
  EXPECT_EQ(initialize_process(nullptr, yaml.c_str()), 1);
  EXPECT_EQ(initialize_process(h, nullptr), 1);

  // A callback set after initialize_process is taken only by the next one.
  ASSERT_EQ(initialize_process(h, yaml.c_str()), 0);
  set_output_callback(h, ExportCallback);
  ASSERT_EQ(start_process(h), 0);
  EXPECT_EQ(process_input(h, "unseen"), 0);
  EXPECT_EQ(shutdown_process(h), 0);
  EXPECT_TRUE(g_export_lines.Get().empty());

  ASSERT_EQ(initialize_process(h, yaml.c_str()), 0);
  ASSERT_EQ(start_process(h), 0);
  EXPECT_EQ(start_process(h), 1);
  EXPECT_EQ(initialize_process(h, yaml.c_str()), 1);  // not while a child runs
  EXPECT_EQ(process_input(h, "seen"), 0);
  ASSERT_TRUE(g_export_lines.WaitFor(1));
  EXPECT_EQ(process_input(h, nullptr), 1);
  EXPECT_EQ(shutdown_process(h), 0);
  EXPECT_EQ(g_export_lines.Get(), std::vector<std::string>{"seen"});
  EXPECT_EQ(process_input(h, "late"), 1);

  // A child that ignores end of input is killed and reported as a failure.
  std::string stubborn = "exe: '" + Script("stubborn.sh", "exec sleep 30") + "'\nworking_dir: ''\nargs: []\n";
  ASSERT_EQ(initialize_process(h, stubborn.c_str()), 0);
  ASSERT_EQ(start_process(h), 0);
  EXPECT_EQ(shutdown_process(h), 1);
  EXPECT_FALSE(log_.containsSubstring("Calling on terminate callback"));
  EXPECT_TRUE(log_.containsSubstring("[info] Shuting down process: Done(259)"));

  EXPECT_EQ(start_process(nullptr), 1);
  EXPECT_EQ(shutdown_process(nullptr), 1);
  EXPECT_EQ(process_input(nullptr, "x"), 1);
  EXPECT_EQ(wait_for_exit(h, nullptr), 1);
  set_output_callback(nullptr, ExportCallback);
  free_process(h);
  EXPECT_TRUE(log_.containsSubstring("[info] Freeing process instance"));
  EXPECT_TRUE(log_.containsSubstring("[info] ProcessWrapper destroyed"));
  free_process(nullptr);
}

TEST_F(ProcessTest, DestructorShutsTheChildDown) {
  Lines lines;
  {
    ProcessWrapper p;
    ASSERT_TRUE(p.Initialize(Config(Script("cat.sh", "exec cat"), &lines)));
    ASSERT_TRUE(p.Start());
    EXPECT_TRUE(p.ProcessInput("bye"));
    ASSERT_TRUE(lines.WaitFor(1));
  }
  EXPECT_TRUE(log_.containsInOrder({"[info] Shuting down process: Done(0)", "[info] ProcessWrapper destroyed"}));
}

// An encoder-style child: input through a pipe, output to the null device (a child that writes more
// than a pipe holds still ends), waited for until a deadline and ended when it does not finish.
TEST_F(ProcessTest, InputOnlyChildrenAreWaitedForUntilADeadlineOrEnded) {
  {
    ProcessWrapper p;
    ProcessWrapper::Config c = Config(Script("bin/talker", "head -c 300000 /dev/zero; cat > /dev/null; exit 3"));
    c.streams = ProcessWrapper::Streams::kInputOnly;
    ASSERT_TRUE(p.Initialize(c));
    ASSERT_TRUE(p.Start());
    EXPECT_TRUE(p.ProcessInputBytes("abc", 3));
    p.CloseInput();
    EXPECT_FALSE(p.ProcessInputBytes("abc", 3));
    EXPECT_TRUE(p.WaitForExitUntil(w32::steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_FALSE(p.IsAttached());
    EXPECT_EQ(p.ExitCode(), 3u);
  }
  ProcessWrapper p;
  ProcessWrapper::Config c = Config(Script("bin/sleeper", "exec sleep 1000"));
  c.streams = ProcessWrapper::Streams::kInputOnly;
  ASSERT_TRUE(p.Initialize(c));
  ASSERT_TRUE(p.Start());
  EXPECT_FALSE(p.WaitForExitUntil(w32::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(p.IsAttached());
  p.Terminate();
  EXPECT_FALSE(p.IsAttached());
  EXPECT_EQ(p.ExitCode(), 259u);
  EXPECT_EQ(p.LastError(), 0u);
}
