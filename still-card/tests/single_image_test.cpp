#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "quorvane/perception_utils.h"
#include "still_card.h"
#include "test_support.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/gdi.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/window.h"
#include "w32/ctl/window_content.h"
#include "w32/errors.h"
#include "w32/msgbox.h"
#include "w32/window.h"

using namespace stillcard_test;
namespace cd = w32::ctl::display;

namespace {

constexpr const char16_t* kClass = u"Xaml_WindowedPopupClass";

w32::HWND WaitForWindow(std::chrono::seconds guard = std::chrono::seconds(20)) {
  w32::HWND h = nullptr;
  testsupport::Eventually([&] { return (h = w32::FindWindowW(kClass, nullptr)) != nullptr; }, guard);
  return h;
}

// Real-time guard: still-card's window once its first paint is done (the picture's red top-left
// corner shows), else nullptr. A slow build may still be painting when the window exists, and the
// shutdown gives it a fixed time to end.
w32::HWND WaitForPicture(std::chrono::seconds guard = std::chrono::seconds(20)) {
  w32::HWND h = WaitForWindow(guard);
  if (!h) return nullptr;
  auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    auto shown = w32::ctl::WindowContent::get(h);
    if (shown && shown->width > 0 && shown->height > 0 && (shown->at(0, 0) & 0xffffff) == 0xff0000) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

bool Enumerated(w32::HWND target) {
  struct Ctx {
    w32::HWND target;
    bool seen = false;
  } ctx{target};
  w32::EnumWindows(
      [](w32::HWND h, w32::LPARAM p) -> w32::BOOL {
        auto* c = reinterpret_cast<Ctx*>(p);
        if (h == c->target) c->seen = true;
        return w32::TRUE;
      },
      reinterpret_cast<w32::LPARAM>(&ctx));
  return ctx.seen;
}

// still-card runs as a child that must end within the second ProcessWrapper::Shutdown gives it once
// its input closes. Platform time runs at a tenth of real time here, so that second is ten on a
// busy machine.
class StillCardChild : public StillCardTest {
 protected:
  void SetUp() override {
    StillCardTest::SetUp();
    w32::ctl::Clock::scaled(0.1);
  }
  void TearDown() override {
    w32::ctl::Clock::real();
    StillCardTest::TearDown();
  }
};

}  // namespace

// Every command line, with and without a non-removable monitor.
TEST_F(StillCardChild, CommandLineTable) {
  std::string image = WriteImage("card.png");
  fs::create_directories(dir_ / "empty");
  std::string empty = WindowsPath(dir_ / "empty");
  struct Case {
    std::vector<std::string> args;
    bool withMonitor;
    int exitCode;
    std::string line;  // a line of standard output
    bool single;       // a window shows until input ends
  };
  const std::vector<Case> cases = {
      {{}, false, 0, "[perception-quorvane] [error] Failed to get monitor rect", false},
      {{image, "Virelith Screen"}, false, 0, "[perception-quorvane] [error] Failed to get monitor rect", false},
      {{empty, "Virelith Screen", empty}, false, 0, "[perception-quorvane] [error] Failed to get monitor rect", false},
      {{}, true, 1, "", false},
      {{image}, true, 1, "", false},
      {{image, "Virelith Screen"}, true, 0, "[perception-quorvane] [info] Loading image: " + image +
                                                ", window name: Virelith Screen", true},
      {{image, "Virelith Screen", "x", "y"}, true, 0, "[perception-quorvane] [info] Loading image: " + image +
                                                          ", window name: Virelith Screen", true},
      {{empty, "Virelith Screen", empty}, true, 1,
       "[perception-quorvane] [error] Error: Could not open or find the images in the directory.(" + empty + ")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.withMonitor ? " with monitor" : " without monitor"));
    cd::Reset();
    if (c.withMonitor) {
      SeedPanelBesideExternal();
    } else {
      cd::SeedExternalMonitor();
    }
    Lines lines;
    auto p = std::make_unique<ProcessWrapper>();
    ASSERT_TRUE(p->Initialize(Child(c.args, &lines)));
    ASSERT_TRUE(p->Start());
    if (c.single) {
      ASSERT_NE(WaitForPicture(), nullptr);
      EXPECT_TRUE(p->Shutdown());
    } else {
      EXPECT_EQ(p->WaitForExit(), c.exitCode);
    }
    // A child waited for by WaitForExit leaves its reader running: the wrapper's end joins it,
    // after which every line the child wrote is in.
    p.reset();
    auto out = lines.Get();
    if (!c.line.empty()) {
      EXPECT_TRUE(lines.Has(c.line)) << ::testing::PrintToString(out);
    }
    if (c.args.size() < 2 && c.withMonitor) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].rfind("[perception-quorvane] [error] Usage: ", 0), 0u) << out[0];
      EXPECT_NE(out[0].find("still-card <image_path> <window_name>"), std::string::npos) << out[0];
    }
    if (c.single) {
      EXPECT_TRUE(lines.Has("[perception-quorvane] [info] Done!"));
    }
    for (const auto& l : out) {
      EXPECT_EQ(l.rfind("[perception-quorvane] [", 0), 0u) << l;
      EXPECT_EQ(l.find("[debug]"), std::string::npos) << l;
    }
    EXPECT_FALSE(log_.Has("Terminating process"));
  }
}

// The window of the child as another process sees it, and the three ways its input ends.
TEST_F(StillCardChild, ChildWindowCoversTheBuiltInPanelUntilInputEnds) {
  w32::RECT panel = SeedPanelBesideExternal(1366, 768, 150);
  std::string image = WriteImage("card.png", 400, 400);
  enum class End { Newline, Close, OtherByte };
  for (End end : {End::Newline, End::Close, End::OtherByte}) {
    SCOPED_TRACE(static_cast<int>(end));
    Lines lines;
    ProcessWrapper p;
    ASSERT_TRUE(p.Initialize(Child({image, "Virelith Screen"}, &lines)));
    ASSERT_TRUE(p.Start());
    w32::HWND h = WaitForWindow();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(lines.WaitFor("[perception-quorvane] [info] Creating window"));
    // The window is moved during its creation, so its first table entry may still be the default.
    w32::RECT r{};
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      w32::GetWindowRect(h, &r);
      if (r == panel) break;
    }
    EXPECT_EQ(r, panel);
    char16_t title[64] = {};
    EXPECT_EQ(w32::GetClassNameW(h, title, 64), 23);
    EXPECT_EQ(std::u16string(title), kClass);
    EXPECT_EQ(w32::FindWindowW(nullptr, u"Virelith Screen"), h);
    EXPECT_EQ(static_cast<w32::DWORD>(w32::GetWindowLongW(h, w32::GWL_STYLE)), w32::WS_POPUP | w32::WS_VISIBLE);
    w32::DWORD pid = 0;
    w32::GetWindowThreadProcessId(h, &pid);
    EXPECT_NE(pid, static_cast<w32::DWORD>(::getpid()));
    EXPECT_TRUE(Enumerated(h));
    EXPECT_EQ(WaitForPicture(), h);
    switch (end) {
      case End::Newline:
        EXPECT_TRUE(p.ProcessInputBytes("\n", 1));
        EXPECT_EQ(p.WaitForExit(), 0);
        break;
      case End::OtherByte:
        EXPECT_TRUE(p.ProcessInputBytes("q", 1));
        EXPECT_EQ(p.WaitForExit(), 0);
        break;
      case End::Close:
        break;
    }
    EXPECT_TRUE(p.Shutdown());
    EXPECT_TRUE(lines.Has("[perception-quorvane] [info] Thread DPI awareness successfully changed for the scope."));
    EXPECT_TRUE(lines.Has("[perception-quorvane] [info] Destroying window"));
    EXPECT_TRUE(lines.Has("[perception-quorvane] [info] Original thread DPI awareness successfully restored."));
    // The scope ends after the mode's last line.
    auto out = lines.Get();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "[perception-quorvane] [info] Done!");
    EXPECT_EQ(out.back(), "[perception-quorvane] [info] Original thread DPI awareness successfully restored.");
    EXPECT_FALSE(log_.Has("Terminating process"));
    EXPECT_FALSE(w32::IsWindow(h));
  }
}

Lines g_exportLines;
void OnExportLine(const char* line) { g_exportLines.Add(line); }

// Started as the screen tracker starts it: through the library's process exports.
TEST_F(StillCardChild, ThroughTheProcessExportsShutdownEndsItCleanly) {
  SeedPanelBesideExternal();
  std::string image = WriteImage("card.png");
  ProcessHandle* handle = create_process();
  ASSERT_NE(handle, nullptr);
  set_output_callback(handle, &OnExportLine);
  std::string config = "exe: '" + WindowsPath(STILL_CARD_EXE) + "'\nworking_dir: ''\nargs: ['" + image +
                       "', 'Virelith Screen']\n";
  ASSERT_EQ(initialize_process(handle, config.c_str()), 0);
  ASSERT_EQ(start_process(handle), 0);
  ASSERT_NE(WaitForPicture(), nullptr);
  EXPECT_EQ(shutdown_process(handle), 0);
  free_process(handle);
  EXPECT_TRUE(g_exportLines.Has("[perception-quorvane] [info] Done!"));
  EXPECT_FALSE(log_.Has("Terminating process"));
}

namespace {

// A PNG of a few bytes whose header claims `width` x `height` RGB pixels (correct checksums, so
// the decoder reads the header and only the size is wrong).
std::string ClaimedSizePng(std::uint32_t width, std::uint32_t height) {
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // One stored zlib block of ten zero bytes.
  const std::string idat("\x78\x01\x01\x0a\x00\xf5\xff\0\0\0\0\0\0\0\0\0\0\x00\x0a\x00\x01", 21);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

}  // namespace

// Every image that cannot be decoded fails the same way, a huge claimed size included.
TEST_F(StillCardChild, UndecodableImageRecordsTheBoxAndFails) {
  SeedPanelBesideExternal();
  const std::string valid = [&] {
    WriteImage("valid.png");
    std::ifstream in(dir_ / "valid.png", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"garbage.png", "not a picture"},
      {"empty.png", ""},
      {"truncated.png", valid.substr(0, valid.size() / 2)},
      {"huge.png", ClaimedSizePng(100000, 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = w32::ctl::MessageBoxes::rootJournal().size();
    const fs::path bad = dir_ / c.name;
    std::ofstream(bad, std::ios::binary) << c.bytes;
    Lines lines;
    auto p = std::make_unique<ProcessWrapper>();
    ASSERT_TRUE(p->Initialize(Child({WindowsPath(bad), "Virelith Screen"}, &lines)));
    ASSERT_TRUE(p->Start());
    EXPECT_EQ(p->WaitForExit(), 1);
    p.reset();  // joins the reader: every line the child wrote is in
    auto boxes = w32::ctl::MessageBoxes::rootJournal();
    ASSERT_EQ(boxes.size(), before + 1) << [&] {
      std::string all;
      for (const auto& l : lines.Get()) all += l + "\n";
      return all;
    }();
    EXPECT_EQ(boxes.back().text, u"Failed to load image");
    EXPECT_EQ(boxes.back().caption, u"Error");
    EXPECT_EQ(boxes.back().flags, w32::MB_ICONERROR);
    EXPECT_TRUE(lines.Has("[perception-quorvane] [error] CreateWindowEx failed in DisplayImageFullscreen.")) << [&] {
      std::string all;
      for (const auto& l : lines.Get()) all += l + "\n";
      return all;
    }();
    EXPECT_FALSE(lines.Has("[perception-quorvane] [info] Done!"));
  }
}

// In this process: what the window paints, and what is left afterwards.
class InProcess : public StillCardTest {
 protected:
  void SetUp() override {
    StillCardTest::SetUp();
    ASSERT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(0);
    ASSERT_EQ(::dup2(fds_[0], 0), 0);
    ::close(fds_[0]);
  }
  void TearDown() override {
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::dup2(saved_, 0);
    ::close(saved_);
    std::cin.clear();
    w32::ctl::Inject::clear();
    StillCardTest::TearDown();
  }
  void EndInput() {
    ASSERT_EQ(::write(fds_[1], "\n", 1), 1);
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(InProcess, PaintsTheStretchedImageUnskewedAndFreesTheBitmap) {
  // 1366 * 3 = 4098 bytes a row, padded to 4100 in the DIB.
  w32::RECT panel = SeedPanelBesideExternal(1366, 768, 150);
  std::string image = WriteImage("card.png", 683, 384);
  auto before = w32::ctl::Gdi::liveCounts();
  bool ok = false;
  std::thread main([&] { ok = StillCard::DisplayImageFullscreen(image, "Virelith Screen"); });
  std::optional<w32::ctl::Image> shown;
  w32::HWND h = WaitForWindow();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       h && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    // Until it paints, the window reads as its class background.
    if (!w32::ctl::WindowContent::generation(h)) continue;
    shown = w32::ctl::WindowContent::get(h);
    if (shown) break;
  }
  w32::RECT r{};
  if (h) w32::GetWindowRect(h, &r);
  EndInput();
  main.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(r, panel);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->width, 1366);
  ASSERT_EQ(shown->height, 768);
  const std::uint32_t red = 0xFFFF0000u & 0x00FFFFFFu, blue = 0x000000FFu, green = 0x0000FF00u;
  for (int y : {0, 100, 383, 500, 700, 760}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(shown->at(5, y) & 0xFFFFFF, red);
    EXPECT_EQ(shown->at(670, y) & 0xFFFFFF, red);
    EXPECT_EQ(shown->at(700, y) & 0xFFFFFF, blue);
    EXPECT_EQ(shown->at(1360, y) & 0xFFFFFF, blue);
  }
  EXPECT_EQ(shown->at(5, 767) & 0x00FF00, green & 0x00FF00);
  auto after = w32::ctl::Gdi::liveCounts();
  EXPECT_EQ(after.bitmaps, before.bitmaps);
  EXPECT_EQ(after.dcs, before.dcs);
  EXPECT_TRUE(log_.Has("[info] Painting"));
  EXPECT_TRUE(log_.Has("[info] Done!"));
}

// The slideshow decodes the same way: a file the codec throws on is skipped like any other.
TEST_F(InProcess, ASlideshowSkipsAnImageTheCodecThrowsOn) {
  SeedPanelBesideExternal();
  const fs::path folder = dir_ / "slides";
  fs::create_directories(folder);
  std::ofstream(folder / "a.png", std::ios::binary) << ClaimedSizePng(100000, 100000);
  std::ofstream(folder / "b.png", std::ios::binary) << "not a picture";
  EXPECT_FALSE(StillCard::DisplaySlideshow(WindowsPath(folder), "Virelith Screen", WindowsPath(dir_)));
  EXPECT_TRUE(log_.Has("[warning] Skipping empty image: " + (folder / "a.png").string()));
  EXPECT_TRUE(log_.Has("[warning] Skipping empty image: " + (folder / "b.png").string()));
  EXPECT_TRUE(log_.Has("[error] Error: Could not open or find the images in the directory.(" + WindowsPath(folder) +
                       ")"));
  std::ifstream list(dir_ / "image_list.txt");
  const std::string rows((std::istreambuf_iterator<char>(list)), {});
  EXPECT_EQ(rows, "ImageName,ImageIndex\r\n\"a\",0\r\n\"b\",1\r\n");
}

TEST_F(InProcess, MatToBitmapTakesEveryChannelCount) {
  cv::Mat bgr(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat bgra(3, 5, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  cv::Mat grey(3, 5, CV_8UC1, cv::Scalar(77));
  for (auto [mat, expect] : std::vector<std::pair<cv::Mat, std::uint32_t>>{
           {bgr, 0x1E140Au}, {bgra, 0x1E140Au}, {grey, 0x4D4D4Du}}) {
    w32::HBITMAP b = StillCard::MatToBitmap(mat);
    ASSERT_NE(b, nullptr);
    int w = 0, hgt = 0;
    auto px = w32::ctl::Gdi::readBitmap(b, &w, &hgt);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(hgt, 3);
    std::uint32_t v = 0;
    std::memcpy(&v, px.data() + (2 * 5 + 4) * 4, 4);
    EXPECT_EQ(v & 0xFFFFFF, expect);
    EXPECT_TRUE(w32::DeleteObject(b));
  }
}

TEST_F(InProcess, DpiScopeChangesRestoresAndSurvivesAFailure) {
  namespace ctl = w32::ctl;
  SeedPanelBesideExternal();
  std::thread([&] {
    const auto original = w32::GetThreadDpiAwarenessContext();
    {
      StillCard::ScopedThreadDpiAwareness scope(w32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
      EXPECT_EQ(w32::GetThreadDpiAwarenessContext(), w32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
      {
        StillCard::ScopedThreadDpiAwareness inner(w32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
      }
      EXPECT_EQ(w32::GetThreadDpiAwarenessContext(), w32::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }
    EXPECT_EQ(w32::GetThreadDpiAwarenessContext(), original);
  }).join();
  EXPECT_TRUE(log_.Has("[info] Thread DPI awareness successfully changed for the scope."));
  EXPECT_TRUE(log_.Has("[info] Thread DPI awareness is already set to the desired context."));
  EXPECT_TRUE(log_.Has("[info] Original thread DPI awareness successfully restored."));

  // A refused switch is logged and the mode still runs.
  ctl::Inject::arm({"SetThreadDpiAwarenessContext", w32::ERROR_ACCESS_DENIED});
  std::string image = WriteImage("card.png");
  bool ok = false;
  std::thread main([&] { ok = StillCard::DisplayImageFullscreen(image, "Virelith Screen"); });
  EXPECT_NE(WaitForWindow(), nullptr);
  EndInput();
  main.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(log_.Has("[error] Failed to set thread DPI awareness to desired context (PER_MONITOR_AWARE_V2). "
                       "Error: 5"));
}
