#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "recording_test_support.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/eventually.h"
#include "testsupport/temp_dir.h"
#include "tools/logcat_recorder/logcat_recorder.h"
#include "w32/ctl/files.h"
#include "w32/ctl/process.h"
#include "w32/strings.h"

using Ombrivance::Tools::LogcatRecorder;
namespace fs = std::filesystem;
using recording_test::Read;
using recording_test::WindowsPath;
using testsupport::Eventually;

namespace {

// Device-log reader stand-in: records its arguments, starts a child of its own (whose pid it
// writes down) and appends lines to the file after "-f" until it is ended.
constexpr const char* kLogcat = R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args.txt"
out=""
while [ $# -gt 0 ]; do [ "$1" = "-f" ] && out="$2"; shift; done
sleep 1000 &
echo $! > "$d/child.pid"
out=$(printf '%s' "$out" | sed -e 's|^Z:||' -e 's|\\|/|g')
while true; do echo "log line" >> "$out"; sleep 0.05; done
)";

// A killed child stays a zombie until whoever inherited it reaps it: it has ended all the same.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}


class LogcatRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path exe = dir_.write("bin/logcat.exe", kLogcat);
    ::chmod(exe.c_str(), 0755);
    w32::ctl::Environment::setMachineVariable("PATH", WindowsPath(dir_ / "bin"));
    w32::ctl::Environment::setMachineVariable("PATHEXT", ".COM;.EXE");
  }
  YAML::Node Config(bool fromStart = true) const {
    YAML::Node n;
    n["logcat_params"] = "-b all";
    n["logcat_file_path"] = WindowsPath(dir_ / "rec") + "/logcat.txt";
    n["logcat_from_recording_start"] = fromStart;
    return n;
  }
  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    std::istringstream in(Read(dir_ / "bin/args.txt"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testsupport::ScopedSimRoot root_;
  testsupport::TempDir dir_{"tools_logcat"};
  testsupport::PerceptionLogCapture log_;
};

TEST_F(LogcatRecorderTest, StartRunsTheReaderInItsGroupAndStopEndsItsChildrenToo) {
  const std::string file = WindowsPath(dir_ / "rec") + "/logcat.txt";
  dir_.write("rec/logcat.txt", "old recording\n");
  pid_t child = 0;
  {
    LogcatRecorder rec;
    ASSERT_TRUE(rec.Initialize(Config()));
    ASSERT_TRUE(rec.Start());
    EXPECT_TRUE(log_.contains("[info] Starting logcat recorder with logcat -b all -f " + file + " -T 1"));
    ASSERT_TRUE(Eventually([&] { return Read(dir_ / "rec/logcat.txt").find("log line") != std::string::npos; }));
    EXPECT_EQ(Read(dir_ / "rec/logcat.txt").find("old recording"), std::string::npos);
    // The reader writes its files while it runs: each is read once it is whole.
    const std::vector<std::string> args{"-b", "all", "-f", file, "-T", "1"};
    EXPECT_TRUE(Eventually([&] { return Args() == args; })) << testing::PrintToString(Args());
    ASSERT_TRUE(Eventually([&] { return Read(dir_ / "bin/child.pid").ends_with("\n"); }));
    child = std::stoi(Read(dir_ / "bin/child.pid"));
    EXPECT_TRUE(Alive(child));
    EXPECT_TRUE(rec.Stop());
    EXPECT_TRUE(rec.Stop());
    EXPECT_TRUE(Eventually([&] { return !Alive(child); }));
  }
  EXPECT_TRUE(log_.contains("[info] Logcat recorder destroyed"));
}

TEST_F(LogcatRecorderTest, WithoutFromStartTheLastOptionsAreDropped) {
  LogcatRecorder rec;
  ASSERT_TRUE(rec.Initialize(Config(false)));
  EXPECT_EQ(rec.Arguments(), (std::vector<std::string>{"-b", "all", "-f", WindowsPath(dir_ / "rec") + "/logcat.txt"}));
  YAML::Node n = Config(false);
  n.remove("logcat_params");
  n["logcat_file_path"] = "C:\\Users\\Ann Lee\\rec/logcat.txt";
  ASSERT_TRUE(rec.Initialize(n));
  EXPECT_TRUE(log_.contains("[warning] Couldn't find logcat_params in yaml"));
  EXPECT_EQ(rec.Arguments(), (std::vector<std::string>{"-f", "C:\\Users\\Ann Lee\\rec/logcat.txt"}));
  n.remove("logcat_from_recording_start");
  EXPECT_THROW(rec.Initialize(n), YAML::Exception);
}

TEST_F(LogcatRecorderTest, NoReaderOnThePathFailsStart) {
  w32::ctl::Environment::setMachineVariable("PATH", WindowsPath(dir_ / "none"));
  LogcatRecorder rec;
  ASSERT_TRUE(rec.Initialize(Config()));
  EXPECT_FALSE(rec.Start());
  EXPECT_EQ(log_.countSubstring("[error] Failed to start logcat recorder, "), 1u);
  EXPECT_TRUE(rec.Stop());
}

}  // namespace
