// The slideshow in HighGUI's window: run under an X server (xvfb-run); keys come from xdotool.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_support.h"
#include "testsupport/time_scale.h"
#include "w32/ctl/clock.h"
#include "w32/sim/proc.h"

using namespace stillcard_test;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The still-card child of this process.
int ChildPid() {
  DIR* d = ::opendir("/proc");
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // Any process may end while it is read: it is then simply not the child.
    const std::string text = w32::sim::LinuxProcFile(pid, "stat").value_or(std::string());
    auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(still-card)") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) found = pid;
  }
  ::closedir(d);
  return found;
}

// Real-time guard: the child once it runs, else 0.
int WaitForChildPid(std::chrono::seconds guard = std::chrono::seconds(20)) {
  int pid = 0;
  testsupport::Eventually([&] { return (pid = ChildPid()) != 0; }, guard);
  return pid;
}

// Real-time guard: true once the child's main thread blocks reading its standard input.
bool WaitUntilReadingInput(int pid, std::chrono::seconds guard = std::chrono::seconds(20)) {
  return testsupport::Eventually([&] {
    const std::string s = w32::sim::LinuxProcFile(pid, "syscall").value_or(std::string());
    return s.rfind("0 0x0 ", 0) == 0;  // read(0, …)
  }, guard);
}

// Real-time guard: the file holds `text` (the child is another process).
bool WaitForFile(const fs::path& p, const std::string& text, std::chrono::seconds guard = std::chrono::seconds(20)) {
  return testsupport::Eventually([&] { return ReadFile(p) == text; }, guard);
}

class Slideshow : public StillCardTest {
 protected:
  void SetUp() override {
    StillCardTest::SetUp();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    // still-card with HighGUI's window ends within the wrapper's second only in a plain build.
    if (testsupport::ProgramEndTimeScale() != 1.0) w32::ctl::Clock::scaled(testsupport::ProgramEndTimeScale());
    SeedPanelBesideExternal(640, 360, 150);
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  void Png(const std::string& folder, const std::string& name, int seed) {
    fs::create_directories(dir_ / folder);
    cv::Mat img(90, 160, CV_8UC3, cv::Scalar(seed, 255 - seed, 128));
    cv::imwrite((dir_ / folder / name).string(), img);
  }
  void Junk(const std::string& folder, const std::string& name) {
    fs::create_directories(dir_ / folder);
    std::ofstream(dir_ / folder / name) << "no picture";
  }
  bool Start(ProcessWrapper& p, const std::string& folder, Lines& lines, const fs::path& out) {
    return p.Initialize(Child({WindowsPath(dir_ / folder), window_, WindowsPath(out)}, &lines)) && p.Start();
  }
  static bool Send(ProcessWrapper& p, const std::string& bytes) { return p.ProcessInputBytes(bytes.data(), bytes.size()); }
  // Waits until the child has taken every line sent and waits for the next, so the end of its
  // input ends it at once.
  static void WaitIdle() {
    int pid = WaitForChildPid();
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(WaitUntilReadingInput(pid));
  }

  fs::path out_;
  std::string window_ = "Slide " + std::to_string(::getpid());
};

}  // namespace

TEST_F(Slideshow, ListsSortedPngFilesAndRecordsEveryLine) {
  Png("pics", "b.png", 20);
  Png("pics", "a.png", 10);
  Png("pics", "c.PNG", 30);
  Png("pics", "e\"q\\s.png", 40);
  Junk("pics", "notes.txt");
  Lines lines;
  ProcessWrapper p;
  ASSERT_TRUE(Start(p, "pics", lines, out_));
  ASSERT_TRUE(Send(p, "111\n222\n333\n444\n"));
  const std::string times = "OriginalTimestampNano,ImageIndex\r\n111,0\r\n222,1\r\n333,2\r\n444,0\r\n";
  EXPECT_TRUE(WaitForFile(out_ / "times.txt", times));
  WaitIdle();
  EXPECT_TRUE(p.Shutdown());
  EXPECT_EQ(ReadFile(out_ / "image_list.txt"),
            "ImageName,ImageIndex\r\n\"a\",0\r\n\"b\",1\r\n\"e\\\"q\\\\s\",2\r\n");
  EXPECT_EQ(ReadFile(out_ / "times.txt"), times);
  EXPECT_TRUE(lines.Has("[perception-quorvane] [info] Displaying slideshow with 3 images"));
  EXPECT_TRUE(lines.Has("[perception-quorvane] [info] Loading image: " + (dir_ / "pics" / "a.png").string()));
  EXPECT_FALSE(log_.Has("Terminating process"));
}

TEST_F(Slideshow, AnUndecodableFileKeepsItsRowButNotItsTurn) {
  Png("pics", "a.png", 10);
  Junk("pics", "b.png");
  Png("pics", "c.png", 30);
  Lines lines;
  ProcessWrapper p;
  ASSERT_TRUE(Start(p, "pics", lines, out_));
  ASSERT_TRUE(Send(p, "1\n2\n3\n"));
  EXPECT_TRUE(WaitForFile(out_ / "times.txt", "OriginalTimestampNano,ImageIndex\r\n1,0\r\n2,1\r\n3,0\r\n"));
  WaitIdle();
  EXPECT_TRUE(p.Shutdown());
  EXPECT_EQ(ReadFile(out_ / "image_list.txt"), "ImageName,ImageIndex\r\n\"a\",0\r\n\"b\",1\r\n\"c\",2\r\n");
  EXPECT_EQ(ReadFile(out_ / "times.txt"), "OriginalTimestampNano,ImageIndex\r\n1,0\r\n2,1\r\n3,0\r\n");
  auto out = lines.Get();
  auto skip = std::find(out.begin(), out.end(),
                        "[perception-quorvane] [warning] Skipping empty image: " + (dir_ / "pics" / "b.png").string());
  auto shown = std::find(out.begin(), out.end(), "[perception-quorvane] [info] Displaying slideshow with 2 images");
  EXPECT_NE(skip, out.end());
  EXPECT_NE(shown, out.end());
  EXPECT_LT(skip, shown);
}

TEST_F(Slideshow, EscapeTakesEffectAfterTheNextLine) {
  Png("pics", "a.png", 10);
  Png("pics", "b.png", 20);
  Lines lines;
  ProcessWrapper p;
  ASSERT_TRUE(Start(p, "pics", lines, out_));
  int pid = WaitForChildPid();
  ASSERT_NE(pid, 0);
  // The first image is up and still-card waits for its first line.
  ASSERT_TRUE(WaitUntilReadingInput(pid));
  std::string press = "timeout 20 xdotool search --sync --name '^" + window_ +
                      "$' windowfocus --sync key Escape >/dev/null 2>&1";
  ASSERT_EQ(std::system(press.c_str()), 0);
  ASSERT_TRUE(Send(p, "7\n"));
  EXPECT_EQ(p.WaitForExit(), 0);  // without the end of input
  p.Shutdown();
  EXPECT_EQ(ReadFile(out_ / "times.txt"), "OriginalTimestampNano,ImageIndex\r\n7,0\r\n");
}

TEST_F(Slideshow, EndOfInputEndsItAndAMissingOutputFolderWritesNothing) {
  Png("pics", "a.png", 10);
  Lines lines;
  ProcessWrapper p;
  ASSERT_TRUE(Start(p, "pics", lines, dir_ / "absent"));
  ASSERT_TRUE(Send(p, "5\n"));
  EXPECT_TRUE(lines.WaitFor("[perception-quorvane] [info] Displaying slideshow with 1 images"));
  WaitIdle();
  EXPECT_TRUE(p.Shutdown());
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_TRUE(lines.Has("[perception-quorvane] [info] Displaying slideshow with 1 images"));
  EXPECT_FALSE(log_.Has("Terminating process"));
}
