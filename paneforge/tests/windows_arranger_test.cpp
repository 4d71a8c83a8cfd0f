// The push-apart arrangement of windows over a canvas, alone and through the window manager.
#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "w32/ctl/display.h"
#include "w32/window.h"
#include "window_ops_fixture.h"
#include "windows/window_arranger.h"
#include "windows/window_manipulation.h"
#include "windows/window_operations.h"

namespace paneforge::testing {
namespace {

using w32::RECT;

class Arranger : public WindowOps {
 protected:
  // The only thing the arranger reads of the canvas window is its rectangle.
  // Once the canvas is modelled the manipulation thread is stopped: from the third pass on it would
  // drain the queues these tests read.
  std::shared_ptr<Window> Canvas(RECT r) {
    auto canvas = AppWindow(r, u"Canvas");
    Manager().Manipulation().Finalize();
    return canvas;
  }

  // The queued moves of a window, in order.
  static std::vector<std::pair<int, int>> Moves(Window& w) {
    std::vector<std::pair<int, int>> out;
    while (auto op = w.Queue().Pop()) {
      auto* move = dynamic_cast<MoveToPositionOperation*>(op.get());
      EXPECT_NE(move, nullptr);
      if (move) out.emplace_back(move->x, move->y);
    }
    return out;
  }
  static bool Separated(const RECT& a, const RECT& b) {
    return a.right < b.left || b.right < a.left || a.bottom < b.top || b.bottom < a.top;
  }
};

TEST_F(Arranger, TwoEqualWindowsArePushedApartAndEachGetsOneMove) {
  auto a = AppWindow({0, 0, 100, 100}, u"A");
  auto b = AppWindow({0, 0, 100, 100}, u"B");
  auto canvas = Canvas({0, 0, 1000, 1000});
  WindowArranger arranger(&Manager(), 100, 50, 1);
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  ASSERT_TRUE(arranger.ArrangeWindows({a, b}, canvas, true));
  EXPECT_TRUE(log.contains("Starting iterative arrangement of 2 windows..."));
  EXPECT_TRUE(log.contains("Completed after 3 iterations"));
  EXPECT_EQ(Moves(*a), (std::vector<std::pair<int, int>>{{101, 0}}));
  EXPECT_EQ(Moves(*b), (std::vector<std::pair<int, int>>{{0, 0}}));
}

TEST_F(Arranger, EdgeCasesEndSeparatedAndInsideTheCanvas) {
  struct Case {
    const char* name;
    std::vector<RECT> rects;
  };
  const std::vector<Case> cases = {
      {"touching edge to edge", {{0, 0, 100, 100}, {100, 0, 200, 100}}},
      {"stacked vertically", {{0, 0, 100, 100}, {0, 60, 100, 160}}},
      {"five in a pile", {{400, 400, 600, 600}, {400, 400, 600, 600}, {410, 410, 610, 610}, {390, 420, 590, 620},
                          {405, 395, 605, 595}}},
  };
  auto canvas = Canvas({0, 0, 1000, 1000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Window>> windows;
    for (const auto& r : c.rects) windows.push_back(AppWindow(r, u"W"));
    WindowArranger arranger(&Manager(), 100, 50, 1);
    ASSERT_TRUE(arranger.ArrangeWindows(windows, canvas, true));
    const auto& items = arranger.Items();
    ASSERT_EQ(items.size(), c.rects.size());
    EXPECT_LT(arranger.IterationsRun(), 100);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].rect.right - items[i].rect.left, c.rects[i].right - c.rects[i].left);
      EXPECT_GE(items[i].rect.left, 0);
      EXPECT_LE(items[i].rect.right, 1000);
      for (std::size_t j = i + 1; j < items.size(); ++j) EXPECT_TRUE(Separated(items[i].rect, items[j].rect)) << i << "," << j;
      EXPECT_EQ(Moves(*windows[i]).size(), 1u);
    }
  }
}

TEST_F(Arranger, AWindowWiderThanTheCanvasEndsFlushWithItsRightEdge) {
  auto wide = AppWindow({0, 0, 1200, 100}, u"Wide");
  auto small = AppWindow({0, 0, 100, 100}, u"Small");
  auto canvas = Canvas({0, 0, 1000, 1000});
  WindowArranger arranger(&Manager(), 100, 50, 1);
  ASSERT_TRUE(arranger.ArrangeWindows({wide, small}, canvas, true));
  EXPECT_EQ(arranger.Items()[0].rect.right, 1000);
  EXPECT_EQ(arranger.Items()[0].rect.left, -200);
}

TEST_F(Arranger, LiveRectanglesAreReadUnlessCachedOnesAreAsked) {
  auto a = AppWindow({0, 0, 100, 100}, u"A");
  auto canvas = Canvas({0, 0, 1000, 1000});
  ASSERT_TRUE(w32::SetWindowPos(a->Identity().hwnd, nullptr, 300, 200, 100, 100, w32::SWP_NOZORDER));
  WindowArranger arranger(&Manager(), 100, 50, 1);
  ASSERT_TRUE(arranger.ArrangeWindows({a}, canvas, true));
  EXPECT_EQ(arranger.Items()[0].rect.left, 0);
  ASSERT_TRUE(arranger.ArrangeWindows({a}, canvas, false));
  EXPECT_EQ(arranger.Items()[0].rect.left, 300);
  EXPECT_EQ(Moves(*a), (std::vector<std::pair<int, int>>{{0, 0}, {300, 200}}));
}

TEST_F(Arranger, AnEmptyListIsRefused) {
  auto canvas = Canvas({0, 0, 1000, 1000});
  WindowArranger arranger(&Manager(), 100, 50, 1);
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  EXPECT_FALSE(arranger.ArrangeWindows({}, canvas, true));
  EXPECT_TRUE(log.contains("No valid windows to arrange"));
}

TEST_F(Arranger, PushVectorsFollowTheSeparationAxis) {
  WindowArranger arranger(&Manager(), 100, 50, 1);
  struct Case {
    RECT a, b;
    std::pair<int, int> push;
  };
  const std::vector<Case> cases = {
      {{0, 0, 100, 100}, {0, 0, 100, 100}, {50, 0}},      // same centre: a full step right
      {{50, 0, 150, 100}, {0, 0, 100, 100}, {51, 0}},     // half a width apart: the overlap plus spacing
      {{0, 0, 100, 100}, {50, 0, 150, 100}, {-51, 0}},    // to the left
      {{0, 70, 100, 170}, {0, 0, 100, 100}, {0, 50}},     // vertical: the step beats the 31 px overlap
      {{0, 0, 100, 100}, {10, 0, 110, 100}, {-91, 0}},    // small offset: pushed out fully
  };
  for (const auto& c : cases) {
    ArrangedWindow a{nullptr, c.a, false}, b{nullptr, c.b, false};
    EXPECT_EQ(arranger.ComputePushVector(a, b), c.push) << c.a.left << "," << c.a.top;
  }
}

TEST_F(Arranger, SpreadWindowsNeedsTheVirtualDisplay) {
  AppWindow({0, 0, 100, 100});
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  Manager().SpreadWindows(true);
  EXPECT_TRUE(log.contains("No Virelith display found for arranging windows"));
}

TEST_F(Arranger, SpreadWindowsArrangesTheForwardableWindowsOnTheVirtualDisplay) {
  w32::ctl::display::SeedVirtualMonitor({.active = true});
  auto a = AppWindow({0, 0, 100, 100}, u"A");
  auto b = AppWindow({0, 0, 100, 100}, u"B");
  Manager().RunPass();  // the updates keep the forwarding verdict
  ASSERT_TRUE(a->IsForwardable());
  ASSERT_TRUE(b->IsForwardable());
  Manager().Manipulation().Finalize();  // the queues stay for the test to read
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  Manager().SpreadWindows(true);
  ASSERT_TRUE(log.contains("Spreading 2 windows")) << log.lines().size();
  EXPECT_EQ(Moves(*a).size() + Moves(*b).size(), 2u);
}

}  // namespace
}  // namespace paneforge::testing
