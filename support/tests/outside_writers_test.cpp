// Writers of one document that the platform did not start (run as from a shell, with no process
// record): a live one's temporary file is its write in progress, an ended one's is left over.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/sim_root.h"
#include "virelith/support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A host process started with posix_spawn, its standard output read back whole.
class Outside {
 public:
  explicit Outside(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Outside() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Everything it printed until it ended (real-time guard of 10 minutes), and its exit status.
  std::string Finish(int& status) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
      }
      if (std::chrono::steady_clock::now() > until) break;
    }
    status = -1;
    if (::waitpid(pid_, &status, 0) == pid_) pid_ = 0;
    return text;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

std::vector<std::string> TemporaryFiles(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

// The last line printed.
std::string Tail(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

class OutsideWriters : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }
  testsupport::ScopedSimRoot root_;
  fs::path folder_ = root_.path() / "fs" / "c" / "Data";
};

TEST_F(OutsideWriters, TwoWritersOfOneDocumentNeverTakeTheOthersWriteForALeftOver) {
  constexpr int kSaves = 1500;
  Outside a({OUTSIDE_WRITER_PATH, "C:\\Data\\state.json", std::to_string(kSaves), "a"});
  Outside b({OUTSIDE_WRITER_PATH, "C:\\Data\\state.json", std::to_string(kSaves), "b"});
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);
  int statusA = 0, statusB = 0;
  const std::string outA = a.Finish(statusA), outB = b.Finish(statusB);
  ASSERT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << outA;
  ASSERT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0) << outB;
  // Each prints its count of failed saves last, after the log lines of any failure.
  EXPECT_EQ(Tail(outA), "failed 0") << outA.substr(0, 4000);
  EXPECT_EQ(Tail(outB), "failed 0") << outB.substr(0, 4000);
  // The document is one writer's last save, whole, and no write left its temporary file.
  std::ifstream in(folder_ / "state.json", std::ios::binary);
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::erase(doc, '\r');
  EXPECT_TRUE(doc == "{\"writer\": \"a\", \"save\": 1499}\n" || doc == "{\"writer\": \"b\", \"save\": 1499}\n")
      << doc;
  EXPECT_EQ(TemporaryFiles(folder_), std::vector<std::string>{});
}

// A save removes the temporary file of an outside writer that has ended, and keeps a live one's.
TEST_F(OutsideWriters, OnlyAnEndedOutsideWritersTemporaryFileIsRemoved) {
  Outside ended({"/bin/true"});
  const pid_t gone = ended.pid();
  ASSERT_GT(gone, 0);
  int status = 0;
  ended.Finish(status);
  ASSERT_TRUE(WIFEXITED(status));
  Outside live({"/bin/sleep", "600"});
  ASSERT_GT(live.pid(), 0);
  const std::string left = "state.json." + std::to_string(gone) + "-1.tmp";
  const std::string writing = "state.json." + std::to_string(live.pid()) + "-1.tmp";
  for (const auto& name : {left, writing}) std::ofstream(folder_ / name) << "part of a write";
  ASSERT_TRUE(paneforge::WriteTextFile(u"C:\\Data\\state.json", "{}"));
  EXPECT_EQ(TemporaryFiles(folder_), std::vector<std::string>{writing});
}

}  // namespace
