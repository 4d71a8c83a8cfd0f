#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "testsupport/eventually.h"
#include "testsupport/full_disk.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "utils/file_utils/file_writer.h"
#include "utils/yaml/yaml_utils.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/strings.h"
#include "w32/sync.h"

using namespace Ombrivance::Utils;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChildTarget = "--killed-writer-target=";

// The Windows form of a native path: the host's file system is drive Z.
std::string WindowsFormOf(const fs::path& native) {
  std::string s = "Z:" + native.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The target the child was given on its command line.
std::string ChildTarget() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  for (std::string arg; std::getline(in, arg, '\0');)
    if (arg.rfind(kChildTarget, 0) == 0) return arg.substr(std::string_view(kChildTarget).size());
  return {};
}

class FileWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { w32::ctl::Inject::clear(); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::ScopedSimRoot simRoot_;
  testsupport::TempDir dir_{"util_file_writer"};
  testsupport::PerceptionLogCapture log_;
};

// A writer in a process of its own, killed before its rename: this test program started again
// through the platform as the child below, which leaves its temporary file as a write cut short
// does and then waits to be killed.
class KilledWriter {
 public:
  explicit KilledWriter(const std::string& target) {
    const std::string self = WindowsFormOf(fs::read_symlink("/proc/self/exe"));
    std::u16string line = w32::ToUtf16("\"" + self + "\" --gtest_also_run_disabled_tests " +
                                       "--gtest_filter=FileWriterChild.DISABLED_LeavesItsTemporaryFileAndWaits " +
                                       kChildTarget + target);
    const std::u16string image = w32::ToUtf16(self);
    w32::STARTUPINFOW si{};
    si.cb = sizeof si;
    w32::PROCESS_INFORMATION pi{};
    if (w32::CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, w32::FALSE, w32::DETACHED_PROCESS, nullptr,
                            nullptr, &si, &pi)) {
      w32::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
    }
  }
  ~KilledWriter() {
    Kill();
    if (process_ != nullptr) w32::CloseHandle(process_);
  }
  KilledWriter(const KilledWriter&) = delete;
  KilledWriter& operator=(const KilledWriter&) = delete;

  w32::DWORD pid() const { return pid_; }
  // As the task manager ends a program: no chance to clean up.
  void Kill() {
    if (process_ == nullptr || w32::WaitForSingleObject(process_, 0) == w32::WAIT_OBJECT_0) return;
    w32::TerminateProcess(process_, 1);
    w32::WaitForSingleObject(process_, 30'000);
  }

 private:
  w32::HANDLE process_ = nullptr;
  w32::DWORD pid_ = 0;
};

}  // namespace

// Run only by KilledWriter: a write whose rename and clean-up fail leaves the temporary file with
// this process's id in its name, as a write killed before its rename does; then wait to be killed.
TEST(FileWriterChild, DISABLED_LeavesItsTemporaryFileAndWaits) {
  const std::string target = ChildTarget();
  ASSERT_FALSE(target.empty());
  w32::ctl::Files::failPath("rename", ".tmp", w32::ERROR_ACCESS_DENIED);
  w32::ctl::Files::failPath("delete", ".tmp", w32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteFileAtomically(target, "{half: "));
  for (;;) ::pause();
}

// A client killed in the middle of a write leaves "<file>.<pid>-<n>.tmp"; while it runs, the next
// writer leaves it alone, and once it has ended the next write of the same file removes it.
TEST_F(FileWriterTest, TheNextWriteRemovesTheTemporaryFileOfAKilledWriter) {
  const fs::path file = dir_ / "perception_config.yaml";
  ASSERT_TRUE(YAML::SaveConfigToFile(YAML::Load("{a: 1}"), file.string(), {}));
  KilledWriter child(file.string());
  ASSERT_GT(child.pid(), 0);
  const std::string left = "perception_config.yaml." + std::to_string(child.pid()) + "-1.tmp";
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return testsupport::TemporaryFilesIn(dir_.path()) == std::vector<std::string>{left}; },
      std::chrono::seconds(30)))
      << "the child left no temporary file";
  ASSERT_TRUE(YAML::SaveConfigToFile(YAML::Load("{a: 2}"), file.string(), {}));
  EXPECT_TRUE(fs::exists(dir_ / left)) << "the temporary file of a running writer was removed";
  child.Kill();
  ASSERT_TRUE(fs::exists(dir_ / left));

  ASSERT_TRUE(YAML::SaveConfigToFile(YAML::Load("{a: 3}"), file.string(), {}));
  EXPECT_TRUE(testsupport::TemporaryFilesIn(dir_.path()).empty());
  EXPECT_EQ(YAML::LoadFile(file.string())["a"].as<int>(), 3);
}

// Only temporary files of this very file whose writer has ended go, through either form of path;
// this process's own, a running writer's and other names stay.
TEST_F(FileWriterTest, OnlyTheTemporaryFilesOfEndedWritersAreRemoved) {
  const w32::DWORD running = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\virelith.exe");
  const w32::DWORD ended = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\virelith.exe");
  w32::ctl::PseudoProcesses::end(ended);
  const auto name = [](w32::DWORD pid, int n) {
    return "pose.txt." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
  };
  const std::vector<std::string> stale = {name(ended, 3), "POSE.TXT." + std::to_string(ended) + "-7.TMP"};
  const std::vector<std::string> kept = {name(running, 2), name(w32::GetCurrentProcessId(), 99), "pose.txt.tmp",
                                         "pose.txt.x-1.tmp", "other.txt." + std::to_string(ended) + "-1.tmp"};
  for (const std::string& path : {(dir_ / "pose.txt").string(), WindowsFormOf(dir_ / "pose.txt")}) {
    SCOPED_TRACE(path);
    for (const auto& n : stale) std::ofstream(dir_ / n) << "0 0";
    for (const auto& n : kept) std::ofstream(dir_ / n) << "1 1";
    const WriteOutcome written = WriteFileAtomically(path, "1 0\n0 1\n");
    EXPECT_TRUE(written.written && written.opened && written.error == 0);
    EXPECT_EQ(Slurp(dir_ / "pose.txt"), "1 0\n0 1\n");
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir_ / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
  }
  w32::ctl::PseudoProcesses::end(running);
}

// Every failure keeps the old file whole, leaves no temporary file and says what failed: a file
// that could not be made at all, or a later step, with the system's code.
TEST_F(FileWriterTest, AFailedWriteKeepsTheOldFileAndSaysWhatFailed) {
  const fs::path file = dir_ / "key.enc";
  ASSERT_TRUE(WriteFileAtomically(file.string(), "old"));
  struct Case {
    const char* name;
    std::function<std::uint64_t()> arm;
    bool opened;
    w32::DWORD error;
  };
  const Case cases[] = {
      {"a full disk", [] { return w32::ctl::Files::diskFullAfter("key.enc", 2); }, true, w32::ERROR_DISK_FULL},
      {"a failed close", [] { return w32::ctl::Files::failPath("close", "key.enc", w32::ERROR_DISK_FULL); }, true,
       w32::ERROR_DISK_FULL},
      {"a failed rename", [] { return w32::ctl::Files::failPath("rename", "key.enc", w32::ERROR_ACCESS_DENIED); },
       true, w32::ERROR_ACCESS_DENIED},
      {"no temporary file", [] { return w32::ctl::Files::failPath("open", "key.enc.", w32::ERROR_ACCESS_DENIED); },
       false, w32::ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t fault = c.arm();
    const WriteOutcome written = WriteFileAtomically(file.string(), "a new content");
    w32::ctl::Inject::disarm(fault);
    EXPECT_FALSE(written);
    EXPECT_EQ(written.opened, c.opened);
    EXPECT_EQ(written.error, c.error);
    EXPECT_EQ(Slurp(file), "old");
    EXPECT_TRUE(testsupport::TemporaryFilesIn(dir_.path()).empty());
  }
  const WriteOutcome missing = WriteFileAtomically((dir_ / "no/such/folder/key.enc").string(), "x");
  EXPECT_FALSE(missing.opened);
  EXPECT_EQ(missing.error, w32::ERROR_PATH_NOT_FOUND);
  // Bytes go as they are: no line-break conversion.
  ASSERT_TRUE(WriteFileAtomically(file.string(), std::string("a\r\nb\n\0c", 7)));
  EXPECT_EQ(Slurp(file), std::string("a\r\nb\n\0c", 7));
}
