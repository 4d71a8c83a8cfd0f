#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "displays/display_layout.h"
#include "testsupport/log_capture.h"

using namespace w32;
using paneforge::DisplayConfigInfo;
using paneforge::DisplayLayoutManager;

namespace {

DisplayConfigInfo Rec(std::u16string name, std::u16string devicePath, DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY tech,
                      UINT32 w, UINT32 h, LONG x, LONG y) {
  DisplayConfigInfo i;
  std::copy(name.begin(), name.end(), i.target.monitorFriendlyDeviceName);
  std::copy(devicePath.begin(), devicePath.end(), i.target.monitorDevicePath);
  i.target.outputTechnology = tech;
  i.sourceMode.width = w;
  i.sourceMode.height = h;
  i.sourceMode.position = POINTL{x, y};
  return i;
}

DisplayConfigInfo Vd(UINT32 w, LONG x = 5000, LONG y = 0) {
  return Rec(u"IDD HDR", u"\\\\?\\DISPLAY#LNX0000#1&1&0&UID257#{e6f07b5f}", DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL,
             w, 1800, x, y);
}
DisplayConfigInfo Laptop(LONG x = 0, LONG y = 0) {
  return Rec(u"NE140WUM-N6G", u"\\\\?\\DISPLAY#BOE0A1C#4&1&0&UID4352#{e6f07b5f}", DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL,
             1920, 1200, x, y);
}
DisplayConfigInfo Glasses(LONG x = 1920, LONG y = 0) {
  return Rec(u"VIDOR Glasses", u"\\\\?\\DISPLAY#MRG4100#4&1&0&UID4608#{e6f07b5f}",
             DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL, 1920, 1080, x, y);
}
DisplayConfigInfo External(LONG x, LONG y, UINT32 h = 1440) {
  return Rec(u"DELL U2720Q", u"\\\\?\\DISPLAY#DEL41A8#4&1&0&UID4353#{e6f07b5f}", DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI, 2560,
             h, x, y);
}

POINTL Pos(const DisplayConfigInfo& i) { return i.sourceMode.position; }
bool At(const DisplayConfigInfo& i, LONG x, LONG y) { return Pos(i).x == x && Pos(i).y == y; }

bool HasLine(const testsupport::LogCapture& logs, const std::string& level, const std::string& text) {
  for (const auto& l : logs.linesContaining(text))
    if (l.size() >= text.size() && l.ends_with("[" + level + "] " + text)) return true;
  return false;
}

TEST(DisplayLayout, VirtualDisplayLeftOfTheLaptopAndGlassesRight) {
  testsupport::LogCapture logs;
  const UINT32 W = 2880;
  std::vector<DisplayConfigInfo> list = {Glasses(), Laptop(), Vd(W)};
  auto r = DisplayLayoutManager(false, false).DetermineStartingPosition(list);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.changed);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].FriendlyName(), u"IDD HDR");
  EXPECT_EQ(list[1].FriendlyName(), u"NE140WUM-N6G");
  EXPECT_EQ(list[2].FriendlyName(), u"VIDOR Glasses");
  EXPECT_TRUE(At(list[0], -static_cast<LONG>(W), 1199));
  EXPECT_TRUE(At(list[1], 0, 0));
  EXPECT_TRUE(At(list[2], 1920, 1199));
  EXPECT_TRUE(HasLine(logs, "info", "[DisplayLayoutManager::DetermineStartingPosition] Starting position is (-2880,0)"));
  EXPECT_TRUE(HasLine(logs, "info", "[DisplayLayoutManager::LayoutAlignTop] ===> VD at new position (-2880, 1199)"));
  EXPECT_TRUE(HasLine(logs, "info", "[DisplayLayoutManager::LayoutAlignTop] ===> Glasses at new position (1920, 1199)"));
  EXPECT_TRUE(logs.containsInOrder({"[] [info] The displays will be sorted in the following order:", "[] [info]  IDD HDR",
                                    "[] [info]  NE140WUM-N6G", "[] [info]  VIDOR Glasses"}))
      << logs.dump();

  // A second run finds nothing to move.
  auto again = DisplayLayoutManager(false, false).DetermineStartingPosition(list);
  EXPECT_TRUE(again.done);
  EXPECT_FALSE(again.changed);
}

TEST(DisplayLayout, VirtualDisplayAsPrimary) {
  std::vector<DisplayConfigInfo> list = {Laptop(), Glasses(), Vd(2880)};
  auto r = DisplayLayoutManager(true, false).DetermineStartingPosition(list);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(At(list[0], 0, 1199));
  EXPECT_TRUE(At(list[1], 2880, 0));
  EXPECT_TRUE(At(list[2], 2880 + 1920, 1199));
}

TEST(DisplayLayout, PrimaryRules) {
  struct Case {
    const char* name;
    std::vector<DisplayConfigInfo> list;
    bool vdPrimary;
    bool done;
    const char* level;
    const char* line;
    std::vector<POINTL> positions;  // in sorted order
  };
  const std::vector<Case> cases = {
      {"vd at origin gives way to the built-in display", {Vd(2880, 0, 0), Laptop(1920, 0)}, false, true, "warning",
       "Assigning a semi-arbitrary built-in display NE140WUM-N6G at path \\\\?\\DISPLAY#BOE0A1C#4&1&0&UID4352#{e6f07b5f} "
       "as primary",
       {{-2880, 1199}, {0, 0}}},
      {"only vd and glasses", {Glasses(0, 0), Vd(2880, 1920, 0)}, false, true, "warning",
       "The only configured displays are the VD and the glasses. Forcing VD the primary", {{0, 1079}, {2880, 1799}}},
      {"only the vd", {Vd(2880, 100, 100)}, false, true, "warning",
       "VD was not configured as the primary display but it is the only display that is configured", {{0, -1}}},
      {"vd primary without a vd", {Laptop(), Glasses()}, true, false, "error",
       "VD is set to primary, but VD is not in the configuration", {{0, 0}, {1920, 0}}},
      {"no vd: the display at the origin stays primary", {External(0, 0), Laptop(2560, 0)}, false, true, "info",
       "Received 2 displays for layout", {{0, 0}, {2560, 0}}},
      {"glasses at origin give way to another display", {Glasses(0, 0), External(1920, 0)}, false, true, "warning",
       "Assigning a semi-arbitrary display DELL U2720Q at path \\\\?\\DISPLAY#DEL41A8#4&1&0&UID4353#{e6f07b5f} as primary",
       {{0, 0}, {2560, 1439}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    auto list = c.list;
    auto r = DisplayLayoutManager(c.vdPrimary, false).DetermineStartingPosition(list);
    EXPECT_EQ(r.done, c.done);
    EXPECT_TRUE(HasLine(logs, c.level, c.line)) << logs.dump();
    ASSERT_EQ(list.size(), c.positions.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      EXPECT_TRUE(At(list[i], c.positions[i].x, c.positions[i].y))
          << i << ": (" << Pos(list[i]).x << "," << Pos(list[i]).y << ")";
  }
}

TEST(DisplayLayout, DiagonalPutsThePrimaryAtTheOrigin) {
  std::vector<DisplayConfigInfo> list = {External(-2560, -1440, 1200), Laptop(0, 0), External(1920, 1200, 1200)};
  list[2].target.monitorFriendlyDeviceName[0] = u'X';  // a different display
  auto r = DisplayLayoutManager(false, true).DetermineStartingPosition(list);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(At(list[0], -2560, -1200));
  EXPECT_TRUE(At(list[1], 0, 0));
  EXPECT_TRUE(At(list[2], 1920, 1200));
}

TEST(DisplayLayout, EmptyListDoesNothing) {
  std::vector<DisplayConfigInfo> list;
  auto r = DisplayLayoutManager(false, false).DetermineStartingPosition(list);
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(r.changed);
}

// Checks the requirements std::sort puts on a comparator over every pair and triple.
template <class T, class Less>
::testing::AssertionResult IsStrictWeakOrdering(const std::vector<T>& xs, Less less) {
  auto equiv = [&](const T& a, const T& b) { return !less(a, b) && !less(b, a); };
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (less(xs[i], xs[i])) return ::testing::AssertionFailure() << "irreflexivity fails at " << i;
    for (std::size_t j = 0; j < xs.size(); ++j) {
      if (less(xs[i], xs[j]) && less(xs[j], xs[i]))
        return ::testing::AssertionFailure() << "asymmetry fails at " << i << "," << j;
      for (std::size_t k = 0; k < xs.size(); ++k) {
        if (less(xs[i], xs[j]) && less(xs[j], xs[k]) && !less(xs[i], xs[k]))
          return ::testing::AssertionFailure() << "transitivity fails at " << i << "," << j << "," << k;
        if (equiv(xs[i], xs[j]) && equiv(xs[j], xs[k]) && !equiv(xs[i], xs[k]))
          return ::testing::AssertionFailure() << "transitivity of equivalence fails at " << i << "," << j << "," << k;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(DisplayLayout, DisplayOrderIsAStrictWeakOrdering) {
  std::vector<DisplayConfigInfo> list = {Vd(2880, 0, 0), Vd(2880, 0, 0),     Vd(1920, -100, 5), Glasses(0, 0),
                                         Glasses(0, 0),  Glasses(-5, 9),     Laptop(0, 0),      Laptop(0, 0),
                                         External(0, 0), External(-2560, 0), External(0, -1440), Laptop(1920, 0)};
  EXPECT_TRUE(IsStrictWeakOrdering(list, &DisplayLayoutManager::DisplayOrderLess));
  // Two "IDD HDR" records at one position compare equal.
  EXPECT_FALSE(DisplayLayoutManager::DisplayOrderLess(list[0], list[1]));
  EXPECT_FALSE(DisplayLayoutManager::DisplayOrderLess(list[1], list[0]));

  // With two virtual displays and glasses the sort ends and keeps the kinds apart.
  std::vector<DisplayConfigInfo> sorted = {Glasses(), Laptop(), Vd(2880), Vd(2880, 0, 0)};
  DisplayLayoutManager(false, false).DetermineStartingPosition(sorted);
  EXPECT_EQ(sorted[0].FriendlyName(), u"IDD HDR");
  EXPECT_EQ(sorted[1].FriendlyName(), u"IDD HDR");
  EXPECT_EQ(sorted[2].FriendlyName(), u"NE140WUM-N6G");
  EXPECT_EQ(sorted[3].FriendlyName(), u"VIDOR Glasses");
}

}  // namespace
