// Restoring a stored layout on the stand-in desktop (nearest match, cascades, fall-backs, owned
// threads and their time-out) and verifying the current layout against the stored one.
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "desktop_state/restore_threads.h"
#include "desktop_state/windows_state_restorer.h"
#include "manual_clock_run.h"
#include "testsupport/log_capture.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/window.h"
#include "w32/files.h"
#include "w32/window.h"
#include "window_ops_fixture.h"

namespace paneforge::testing {
namespace {

namespace fs = std::filesystem;
namespace ctl = w32::ctl;
using w32::LONG;
using w32::RECT;
using WSR = WindowsStateRestorer;

std::int32_t VdIndex(const DesktopLayout& layout) {
  for (std::size_t i = 0; i < layout.monitorInfos.size(); ++i)
    if (layout.monitorInfos[i].isVirelithVD) return static_cast<std::int32_t>(i);
  return -1;
}

class LayoutRestore : public WindowOps {
 protected:
  void SetUp() override {
    WindowOps::SetUp();
    ctl::display::SeedVirtualMonitor({.active = true});
    fs::create_directories(fs::path(w32::NativePath(WSR::GetVirelithLayoutFilePath())).parent_path());
    log = std::make_unique<testsupport::LogCapture>(std::string(), "%v", spdlog::level::trace);
  }
  void TearDown() override {
    ctl::Inject::clear();
    restore_threads::SetStarter(nullptr);
    detached::CancelAndJoinAll(std::chrono::milliseconds(10000));
    log.reset();
    WindowOps::TearDown();
  }
  w32::HWND Seed(std::u16string title, RECT rect, w32::UINT showCmd = w32::SW_SHOWNORMAL) {
    ctl::SeededWindow w;
    w.className = u"AppWindowClass";
    w.title = std::move(title);
    w.rect = rect;
    w.showCmd = showCmd;
    return ctl::SeededWindows::seed(app, w);
  }
  // A stored window of the test's application on stored monitor `monitor`.
  static WindowInfo Stored(std::uintptr_t hwnd, std::u16string title, RECT rect, std::int32_t monitor,
                           w32::UINT showCmd = w32::SW_SHOWNORMAL, w32::UINT flags = 0) {
    WindowInfo s;
    s.hwnd = reinterpret_cast<w32::HWND>(hwnd);
    s.processName = u"app.exe";
    s.className = u"AppWindowClass";
    s.style = w32::WS_OVERLAPPEDWINDOW | w32::WS_VISIBLE;
    s.title = std::move(title);
    s.monitorIndex = monitor;
    s.placement.showCmd = showCmd;
    s.placement.flags = flags;
    s.placement.rcNormalPosition = rect;
    s.placement.ptMinPosition = {-1, -1};
    s.placement.ptMaxPosition = {-1, -1};
    s.position = rect;
    return s;
  }
  // The current monitors with the virtual monitor stored at (3000, 100): stored positions move by
  // (vd.left - 3000, vd.top - 100) on the way back.
  DesktopLayout StoredMonitors(const DesktopLayout& current) {
    DesktopLayout stored;
    stored.monitorInfos = current.monitorInfos;
    auto& vd = stored.monitorInfos[static_cast<std::size_t>(VdIndex(current))];
    const LONG w = vd.monitorRect.right - vd.monitorRect.left, h = vd.monitorRect.bottom - vd.monitorRect.top;
    vd.monitorRect = RECT{3000, 100, 3000 + w, 100 + h};
    for (auto& m : stored.monitorInfos) m.monitor = nullptr;
    return stored;
  }
  RestoreContext Context(DesktopLayout stored, DesktopLayout current) {
    RestoreContext c;
    c.vdMonitorIndex = VdIndex(current);
    c.storedLayout = std::move(stored);
    c.currentLayout = std::move(current);
    c.clearRestoreToMaximized = true;
    c.noMatchAction = NoMatchAction::MoveToCenter;
    return c;
  }
  static std::vector<w32::ctl::Windows::Call> CallsFor(const std::string& name, w32::HWND h) {
    std::vector<w32::ctl::Windows::Call> out;
    for (const auto& c : CallsOf(name))
      if (c.target == reinterpret_cast<std::uintptr_t>(h)) out.push_back(c);
    return out;
  }
  static void WriteStored(const DesktopLayout& layout) {
    ASSERT_TRUE(WSR::DumpLayoutToJsonFile(WSR::GetVirelithLayoutFilePath(), layout));
  }
  RECT VdRect() {
    auto monitors = WSR::GetMonitorInfos();
    for (const auto& m : monitors)
      if (m.isVirelithVD) return m.monitorRect;
    ADD_FAILURE() << "no virtual monitor";
    return {};
  }

  std::unique_ptr<testsupport::LogCapture> log;
};

TEST(LayoutNearestMatch, TitleScoresAndTheChoiceOfStoredWindow) {
  EXPECT_EQ(TitleSimilarityScore(u"", u""), 100);
  EXPECT_EQ(TitleSimilarityScore(u"", u"a"), 0);
  EXPECT_EQ(TitleSimilarityScore(u"abcdef", u"abcxyz"), 71);
  EXPECT_EQ(TitleSimilarityScore(u"abc", u"xyz"), 0);
  EXPECT_EQ(TitleSimilarityScore(u"same", u"same"), 100);

  auto make = [](std::uintptr_t h, std::u16string process, std::u16string cls, std::u16string title) {
    WindowInfo w;
    w.hwnd = reinterpret_cast<w32::HWND>(h);
    w.processName = std::move(process);
    w.className = std::move(cls);
    w.title = std::move(title);
    w.style = 7;
    return w;
  };
  struct Case {
    const char* name;
    std::vector<WindowInfo> stored;
    WindowInfo current;
    std::optional<std::uintptr_t> chosen;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, make(1, u"a.exe", u"C", u"T"), std::nullopt},
      {"the same handle wins whatever the texts",
       {make(5, u"a.exe", u"C", u"T"), make(1, u"other.exe", u"X", u"Y")}, make(1, u"a.exe", u"C", u"T"), 1},
      {"another process is never chosen", {make(5, u"b.exe", u"C", u"T")}, make(1, u"a.exe", u"C", u"T"), std::nullopt},
      {"the earlier of equal scores", {make(5, u"a.exe", u"C", u"T"), make(6, u"a.exe", u"C", u"T")},
       make(1, u"a.exe", u"C", u"T"), 5},
      {"class beats title", {make(5, u"a.exe", u"X", u"Title"), make(6, u"a.exe", u"C", u"Other")},
       make(1, u"a.exe", u"C", u"Title"), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopLayout stored;
    stored.windowInfos = c.stored;
    WindowInfo match;
    bool found = c.current.FindNearestMatch(stored, match);
    EXPECT_EQ(found, c.chosen.has_value());
    if (found && c.chosen) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(match.hwnd), *c.chosen);
    }
  }
  // An invalid stored window is skipped, even with the same handle.
  DesktopLayout stored;
  stored.windowInfos = {make(1, u"a.exe", u"C", u"T")};
  stored.windowInfos[0].valid = false;
  WindowInfo match;
  EXPECT_FALSE(make(1, u"a.exe", u"C", u"T").FindNearestMatch(stored, match));
}

// Windows that share one stored window: the closest first, equal scores in snapshot order.
TEST(LayoutNearestMatch, WindowsSharingAStoredWindowAreOrderedByTheirScore) {
  auto make = [](std::uintptr_t h, std::u16string cls, std::u16string title) {
    WindowInfo w;
    w.hwnd = reinterpret_cast<w32::HWND>(h);
    w.processName = u"a.exe";
    w.className = std::move(cls);
    w.title = std::move(title);
    w.style = 7;
    return w;
  };
  DesktopLayout stored;
  stored.windowInfos = {make(0x700, u"C", u"Report")};
  DesktopLayout current;
  current.windowInfos = {make(1, u"C", u"Q"), make(2, u"X", u"Report"), make(3, u"C", u"Report"),
                         make(4, u"C", u"Q"), make(0x700, u"X", u"Y")};
  EXPECT_EQ(current.windowInfos[2].MatchScore(stored.windowInfos[0]), 60);
  EXPECT_EQ(current.windowInfos[1].MatchScore(stored.windowInfos[0]), 35);
  EXPECT_EQ(current.windowInfos[0].MatchScore(stored.windowInfos[0]), 30);
  const NearestMatchResult r = WSR::ComputeNearestMatches(current, stored, -1);
  ASSERT_EQ(r.matches.count(0x700), 1u);
  std::vector<std::uintptr_t> order;
  for (const auto& w : r.matches.at(0x700)) order.push_back(reinterpret_cast<std::uintptr_t>(w.hwnd));
  // The same handle, then 60, 35, and the two of 30 as they come.
  EXPECT_EQ(order, (std::vector<std::uintptr_t>{0x700, 3, 2, 1, 4}));
}

// The prepared titles choose what scoring every pair with the plain table chooses.
TEST(LayoutNearestMatch, PreparedTitlesChooseAsEveryPairScored) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> letter(0, 3), length(0, 24), pick(0, 2);
  auto title = [&] {
    std::u16string t = u"Doc ";
    for (int i = length(rng); i > 0; --i) t.push_back(static_cast<char16_t>(u'a' + letter(rng)));
    return t;
  };
  const std::u16string classes[] = {u"C", u"D", u"E"};
  const std::u16string processes[] = {u"a.exe", u"b.exe", u"a.exe"};
  for (int round = 0; round < 40; ++round) {
    DesktopLayout stored;
    for (int i = 0; i < 30; ++i) {
      WindowInfo w;
      w.hwnd = reinterpret_cast<w32::HWND>(0x1000 + i);
      w.processName = processes[pick(rng)];
      w.className = classes[pick(rng)];
      w.style = static_cast<w32::DWORD>(pick(rng));
      w.title = i % 7 == 0 && i > 0 ? stored.windowInfos[static_cast<std::size_t>(i - 7)].title : title();
      w.valid = i % 11 != 5;
      stored.windowInfos.push_back(std::move(w));
    }
    const paneforge::StoredTitles titles(stored);
    for (int k = 0; k < 10; ++k) {
      WindowInfo current;
      current.hwnd = reinterpret_cast<w32::HWND>(0x9000 + k);
      current.processName = processes[pick(rng)];
      current.className = classes[pick(rng)];
      current.style = static_cast<w32::DWORD>(pick(rng));
      current.title = k % 3 == 0 ? stored.windowInfos[static_cast<std::size_t>(k)].title : title();
      const WindowInfo* want = nullptr;
      std::int32_t bestScore = -1;
      for (const auto& s : stored.windowInfos) {
        if (!s.valid || s.processName != current.processName) continue;
        const std::int32_t score = (s.className == current.className ? 25 : 0) + (s.style == current.style ? 5 : 0) +
                                   TitleSimilarityScore(s.title, current.title) * 30 / 100;
        if (score > bestScore) {
          bestScore = score;
          want = &s;
        }
      }
      WindowInfo match;
      std::int32_t score = -2;
      ASSERT_EQ(current.FindNearestMatch(stored, titles, match, &score), want != nullptr);
      if (want) {
        EXPECT_EQ(match.hwnd, want->hwnd);
        EXPECT_EQ(score, current.MatchScore(*want));
      }
    }
  }
}

// Long titles that share runs of every length with the current one, so later candidates fall
// just short of, tie or just pass the run the best so far asks of them.
TEST(LayoutNearestMatch, LongTitlesAtTheBoundOfTheBestChooseAsEveryPairScored) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> letter('a', 'z'), pick(0, 1), extra(0, 200), run(0, 60);
  auto letters = [&](std::size_t n) {
    std::u16string t;
    while (t.size() < n) t.push_back(static_cast<char16_t>(letter(rng)));
    return t;
  };
  for (int round = 0; round < 60; ++round) {
    WindowInfo current;
    current.hwnd = reinterpret_cast<w32::HWND>(0x9000);
    current.processName = u"editor.exe";
    current.className = u"C";
    current.title = u"Report draft - " + letters(static_cast<std::size_t>(60 + extra(rng)));
    DesktopLayout stored;
    for (int i = 0; i < 60; ++i) {
      WindowInfo w;
      w.hwnd = reinterpret_cast<w32::HWND>(0x1000 + i);
      w.processName = u"editor.exe";
      w.className = pick(rng) ? u"C" : u"D";
      w.style = static_cast<w32::DWORD>(pick(rng));
      if (i % 9 == 8) {
        w.title = stored.windowInfos[static_cast<std::size_t>(i - 3)].title;  // ties an earlier one
      } else {
        // A piece of the current title of a random length inside random letters.
        const std::size_t length = std::min(static_cast<std::size_t>(run(rng)), current.title.size());
        const std::size_t from = static_cast<std::size_t>(extra(rng)) % (current.title.size() - length + 1);
        w.title = letters(static_cast<std::size_t>(extra(rng) % 40)) + current.title.substr(from, length) +
                  letters(static_cast<std::size_t>(extra(rng)));
      }
      stored.windowInfos.push_back(std::move(w));
    }
    const paneforge::StoredTitles titles(stored);
    const WindowInfo* want = nullptr;
    std::int32_t bestScore = -1;
    for (const auto& s : stored.windowInfos) {
      const std::int32_t score = current.MatchScore(s);
      if (score > bestScore) {
        bestScore = score;
        want = &s;
      }
    }
    WindowInfo match;
    std::int32_t score = -2;
    ASSERT_TRUE(current.FindNearestMatch(stored, titles, match, &score));
    EXPECT_EQ(match.hwnd, want->hwnd) << "round " << round;
    EXPECT_EQ(score, bestScore) << "round " << round;
  }
}

// The choice of every pair scored: the same handle first, else of the same process the highest
// MatchScore, the earliest of equal scores.
const WindowInfo* ChosenByEveryPair(const WindowInfo& current, const DesktopLayout& stored) {
  for (const auto& s : stored.windowInfos)
    if (s.valid && s.hwnd == current.hwnd) return &s;
  const WindowInfo* want = nullptr;
  std::int32_t bestScore = -1;
  for (const auto& s : stored.windowInfos) {
    if (!s.valid) continue;
    const std::int32_t score = current.MatchScore(s);
    if (score >= 0 && score > bestScore) {
      bestScore = score;
      want = &s;
    }
  }
  return want;
}

// Checks that the prepared titles choose for `current` what every pair scored chooses.
void ExpectChosenAsEveryPair(const WindowInfo& current, const DesktopLayout& stored,
                             const paneforge::StoredTitles& titles, int round, int k) {
  const WindowInfo* want = ChosenByEveryPair(current, stored);
  WindowInfo match;
  std::int32_t score = -2;
  ASSERT_EQ(current.FindNearestMatch(stored, titles, match, &score), want != nullptr) << "round " << round;
  if (!want) return;
  EXPECT_EQ(match.hwnd, want->hwnd) << "round " << round << " window " << k;
  EXPECT_EQ(score, current.MatchScore(*want)) << "round " << round << " window " << k;
}

// Whole passes over layouts large enough for the prepared titles' run filter: kept titles, titles
// inside others and around them, equal lengths, classes and styles that tie, empty titles,
// invalid windows, handles kept; every window chooses as every pair scored chooses.
TEST(LayoutNearestMatch, LargePassesChooseAsEveryPairScored) {
  std::mt19937 rng(31);
  auto draw = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  const std::u16string classes[] = {u"C", u"D"};
  const std::u16string processes[] = {u"a.exe", u"b.exe", u"c.exe"};
  for (int round = 0; round < 12; ++round) {
    const int letters = draw(2, 26);
    auto text = [&](std::size_t n) {
      std::u16string t;
      while (t.size() < n) t.push_back(static_cast<char16_t>(u'a' + draw(0, letters - 1)));
      return t;
    };
    auto windowOf = [&](std::uintptr_t hwnd) {
      WindowInfo w;
      w.hwnd = reinterpret_cast<w32::HWND>(hwnd);
      w.processName = processes[draw(0, round % 3)];
      w.className = classes[draw(0, 1)];
      w.style = static_cast<w32::DWORD>(draw(0, 1));
      return w;
    };
    DesktopLayout stored;
    const int storedCount = draw(40, 160);
    for (int i = 0; i < storedCount; ++i) {
      WindowInfo w = windowOf(0x1000 + static_cast<std::uintptr_t>(i));
      const int kind = draw(0, 9);
      if (kind == 0 && i > 0) {
        w.title = stored.windowInfos[static_cast<std::size_t>(draw(0, i - 1))].title;
      } else if (kind == 1) {
        w.title = u"";
      } else {
        w.title = u"Report " + text(static_cast<std::size_t>(draw(0, kind < 5 ? 12 : 80)));
      }
      w.valid = draw(0, 12) != 0;
      stored.windowInfos.push_back(std::move(w));
    }
    const paneforge::StoredTitles titles(stored);
    for (int k = 0; k < 60; ++k) {
      WindowInfo current = windowOf(draw(0, 20) == 0 ? 0x1000 + static_cast<std::uintptr_t>(draw(0, storedCount - 1))
                                                     : 0x9000 + static_cast<std::uintptr_t>(k));
      const std::u16string& some = stored.windowInfos[static_cast<std::size_t>(draw(0, storedCount - 1))].title;
      switch (draw(0, 4)) {
        case 0: current.title = some; break;
        case 1: current.title = some.substr(static_cast<std::size_t>(draw(0, static_cast<int>(some.size()))) / 2); break;
        case 2: current.title = text(static_cast<std::size_t>(draw(0, 3))) + some + text(static_cast<std::size_t>(draw(0, 3))); break;
        case 3: current.title = u""; break;
        default: current.title = u"Report " + text(static_cast<std::size_t>(draw(0, 80))); break;
      }
      ExpectChosenAsEveryPair(current, stored, titles, round, k);
    }
  }
}

// Long titles cut from a few texts, so stored titles share runs of every length with one another
// and with the current ones; enough windows ask that the run filter with each title's own bits is
// made, and then every window still chooses as every pair scored chooses.
TEST(LayoutNearestMatch, TitlesSharingPiecesChooseAsEveryPairScoredOnceTheRunFilterIsMade) {
  std::mt19937 rng(41);
  auto draw = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  for (int round = 0; round < 8; ++round) {
    const int letters = draw(3, 26);
    std::vector<std::u16string> sources;
    for (int k = 0; k < 3; ++k) {
      std::u16string t;
      while (t.size() < 300) t.push_back(static_cast<char16_t>(u'a' + draw(0, letters - 1)));
      sources.push_back(std::move(t));
    }
    // Pieces of the sources of random lengths between random letters.
    auto title = [&] {
      std::u16string t;
      for (int piece = draw(1, 3); piece > 0; --piece) {
        const std::u16string& from = sources[static_cast<std::size_t>(draw(0, 2))];
        const auto length = static_cast<std::size_t>(draw(0, 70));
        t += from.substr(static_cast<std::size_t>(draw(0, 299)), length);
        for (int i = draw(0, 6); i > 0; --i) t.push_back(static_cast<char16_t>(u'a' + draw(0, letters - 1)));
      }
      return t;
    };
    auto windowOf = [&](std::uintptr_t hwnd) {
      WindowInfo w;
      w.hwnd = reinterpret_cast<w32::HWND>(hwnd);
      w.processName = u"editor.exe";
      w.className = draw(0, 1) ? u"C" : u"D";
      w.style = static_cast<w32::DWORD>(draw(0, 1));
      return w;
    };
    DesktopLayout stored;
    for (int i = 0; i < 120; ++i) {
      WindowInfo w = windowOf(0x1000 + static_cast<std::uintptr_t>(i));
      w.title = title();
      stored.windowInfos.push_back(std::move(w));
    }
    const paneforge::StoredTitles titles(stored);
    for (int k = 0; k < 80; ++k) {
      WindowInfo current = windowOf(0x9000 + static_cast<std::uintptr_t>(k));
      current.title = title();
      ExpectChosenAsEveryPair(current, stored, titles, round, k);
    }
  }
}

// A window whose equal title has its class and style yields only to an earlier window of them
// whose title holds all of its title or all of theirs: titles cut from one text at a few lengths,
// so many hold one another and many share the length of the one asked for.
TEST(LayoutNearestMatch, AnEqualTitleYieldsToAnEarlierOneHoldingItOrHeldByIt) {
  std::mt19937 rng(43);
  auto draw = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  const int lengths[] = {0, 6, 12, 20, 20, 30, 45};
  for (int round = 0; round < 10; ++round) {
    std::u16string source;
    while (source.size() < 120) source.push_back(static_cast<char16_t>(u'a' + draw(0, 2 + round % 4)));
    auto windowOf = [&](std::uintptr_t hwnd) {
      WindowInfo w;
      w.hwnd = reinterpret_cast<w32::HWND>(hwnd);
      w.processName = u"editor.exe";
      w.className = draw(0, 3) ? u"C" : u"D";
      w.style = static_cast<w32::DWORD>(draw(0, 3) == 0);
      return w;
    };
    DesktopLayout stored;
    for (int i = 0; i < 90; ++i) {
      WindowInfo w = windowOf(0x1000 + static_cast<std::uintptr_t>(i));
      const auto length = static_cast<std::size_t>(lengths[draw(0, 6)]);
      w.title = source.substr(static_cast<std::size_t>(draw(0, static_cast<int>(source.size() - length))), length);
      stored.windowInfos.push_back(std::move(w));
    }
    const paneforge::StoredTitles titles(stored);
    for (int k = 0; k < 60; ++k) {
      // Mostly the title, class and style of a stored window, so its equal title scores the most.
      const WindowInfo& some = stored.windowInfos[static_cast<std::size_t>(draw(0, 89))];
      WindowInfo current = windowOf(0x9000 + static_cast<std::uintptr_t>(k));
      current.title = some.title;
      if (draw(0, 4)) {
        current.className = some.className;
        current.style = some.style;
      }
      ExpectChosenAsEveryPair(current, stored, titles, round, k);
    }
  }
}

TEST_F(LayoutRestore, OnlyStoredWindowsOfTheVirtualMonitorAreCandidates) {
  Seed(u"Doc", {100, 100, 500, 400});
  DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
  DesktopLayout stored = StoredMonitors(current);
  const std::int32_t vd = VdIndex(current), other = 1 - vd;
  stored.windowInfos = {Stored(0x501, u"Doc", {0, 0, 100, 100}, other), Stored(0x502, u"Elsewhere", {0, 0, 100, 100}, -1)};
  NearestMatchResult r = WSR::ComputeNearestMatches(current, stored, vd);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.unmatched.size(), 1u);
  EXPECT_FALSE(stored.windowInfos[0].valid);
  EXPECT_FALSE(stored.windowInfos[1].valid);
  EXPECT_TRUE(log->containsSubstring("Stored window is not on the required monitor. hwnd:0x501 index:"));
  EXPECT_TRUE(log->contains("Stored window has invalid monitor index. hwnd:0x502 index:-1"));

  stored.windowInfos.push_back(Stored(0x503, u"Docs", {0, 0, 100, 100}, vd));
  r = WSR::ComputeNearestMatches(current, stored, vd);
  ASSERT_EQ(r.matches.count(0x503), 1u);
  EXPECT_TRUE(r.unmatched.empty());
}

TEST_F(LayoutRestore, TwoWindowsMatchingOneStoredWindowAreCascadedAtTheShiftedTarget) {
  w32::HWND a = Seed(u"Doc", {100, 100, 500, 400});
  w32::HWND b = Seed(u"Doc", {200, 200, 600, 500});
  DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
  DesktopLayout stored = StoredMonitors(current);
  const RECT vd = VdRect();
  const LONG dx = vd.left - 3000, dy = vd.top - 100;
  stored.windowInfos = {Stored(0x700, u"Doc", {3100, 200, 3600, 600}, VdIndex(current), w32::SW_SHOWNORMAL,
                               w32::WPF_RESTORETOMAXIMIZED | w32::WPF_SETMINPOSITION)};
  ctl::Windows::clearCalls();
  ASSERT_TRUE(WSR::RestoreWindowsByNearestMatch(Context(stored, current)));
  EXPECT_TRUE(log->contains("Restoring windows by nearest match is done."));

  const RECT target{3100 + dx, 200 + dy, 3600 + dx, 600 + dy};
  std::vector<std::pair<LONG, LONG>> origins;
  for (w32::HWND h : {a, b}) {
    auto places = CallsFor("SetWindowPlacement", h);
    ASSERT_EQ(places.size(), 2u);  // applied twice
    // {flags, showCmd, ptMin, ptMax, rcNormalPosition}: the async flag set, restore-to-maximized cleared,
    // the normal rectangle moved by the monitors' offset only.
    EXPECT_EQ(places[0].args, (std::vector<std::int64_t>{w32::WPF_ASYNCWINDOWPLACEMENT | w32::WPF_SETMINPOSITION, 1, -1, -1,
                                                          -1, -1, target.left, target.top, target.right, target.bottom}));
    auto moves = CallsFor("SetWindowPos", h);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].args[3], 500);
    EXPECT_EQ(moves[0].args[4], 400);
    EXPECT_EQ(moves[0].args[5], static_cast<std::int64_t>(w32::SWP_NOZORDER | w32::SWP_NOACTIVATE));
    origins.emplace_back(static_cast<LONG>(moves[0].args[1]), static_cast<LONG>(moves[0].args[2]));
    EXPECT_EQ(RectOf(h).left, origins.back().first);
  }
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (std::vector<std::pair<LONG, LONG>>{{target.left, target.top}, {target.left + 40, target.top + 40}}));
}

TEST_F(LayoutRestore, OfTwoWindowsMatchingOneStoredWindowTheCloserTakesItsPosition) {
  for (bool closerFirst : {false, true}) {
    SCOPED_TRACE(closerFirst);
    w32::HWND first = Seed(closerFirst ? u"Doc" : u"Draft", {100, 100, 500, 400});
    w32::HWND second = Seed(closerFirst ? u"Draft" : u"Doc", {200, 200, 600, 500});
    const w32::HWND closer = closerFirst ? first : second, other = closerFirst ? second : first;
    DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
    DesktopLayout stored = StoredMonitors(current);
    const RECT vd = VdRect();
    const LONG dx = vd.left - 3000, dy = vd.top - 100;
    stored.windowInfos = {Stored(0x700, u"Doc", {3100, 200, 3600, 600}, VdIndex(current))};
    ASSERT_TRUE(WSR::RestoreWindowsByNearestMatch(Context(stored, current)));
    EXPECT_EQ(RectOf(closer), (RECT{3100 + dx, 200 + dy, 3600 + dx, 600 + dy}));
    EXPECT_EQ(RectOf(other), (RECT{3140 + dx, 240 + dy, 3640 + dx, 640 + dy}));
    ctl::SeededWindows::destroy(first);
    ctl::SeededWindows::destroy(second);
  }
}

TEST_F(LayoutRestore, FallBacksOffEveryMonitorMinimizedAndMinimizeAll) {
  w32::HWND off = Seed(u"Off", {100, 100, 600, 500});
  w32::HWND min = Seed(u"Min", {100, 100, 400, 300});
  DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
  DesktopLayout stored = StoredMonitors(current);
  const std::int32_t vd = VdIndex(current);
  stored.windowInfos = {Stored(reinterpret_cast<std::uintptr_t>(off), u"Off", {90000, 90000, 90500, 90400}, vd),
                        Stored(reinterpret_cast<std::uintptr_t>(min), u"Min", {3100, 200, 3400, 400}, vd, w32::SW_SHOWMINIMIZED)};
  ctl::Windows::clearCalls();
  ASSERT_TRUE(WSR::RestoreWindowsByNearestMatch(Context(stored, current)));
  const RECT v = VdRect();
  const LONG left = v.left + ((v.right - v.left) - 500) / 2, top = v.top + ((v.bottom - v.top) - 400) / 2;
  EXPECT_EQ(RectOf(off), (RECT{left, top, left + 500, top + 400}));
  EXPECT_EQ(log->countSubstring("is off every monitor for hwnd " + fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(off)) +
                                ". Falling back to center placement."),
            1u);
  EXPECT_EQ(CallsFor("SetWindowPos", min).size(), 0u);
  ASSERT_EQ(CallsFor("SetWindowPlacement", min).size(), 2u);
  EXPECT_EQ(CallsFor("SetWindowPlacement", min)[0].args[1], w32::SW_SHOWMINIMIZED);
  EXPECT_TRUE(w32::IsIconic(min));

  // With minimizeAll every window goes down, through its placement only.
  ctl::Windows::clearCalls();
  RestoreContext all = Context(stored, current);
  all.minimizeAll = true;
  ASSERT_TRUE(WSR::RestoreWindowsByNearestMatch(all));
  for (w32::HWND h : {off, min}) {
    auto places = CallsFor("SetWindowPlacement", h);
    ASSERT_FALSE(places.empty());
    for (const auto& p : places) EXPECT_EQ(p.args[1], w32::SW_MINIMIZE);
    EXPECT_TRUE(CallsFor("SetWindowPos", h).empty());
  }
}

TEST_F(LayoutRestore, MonitorIndicesThatNameNoMonitorFailOnlyTheirWindow) {
  w32::HWND h = Seed(u"W", {100, 100, 400, 300});
  DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
  DesktopLayout stored = StoredMonitors(current);
  auto context = std::make_shared<const RestoreContext>(Context(stored, current));
  for (std::int32_t index : {7, -1}) {
    SCOPED_TRACE(index);
    RestoreTask task{current.windowInfos[0], Stored(0x900, u"W", {0, 0, 10, 10}, index), 0, context,
                     std::make_shared<std::atomic<std::int32_t>>(0)};
    EXPECT_FALSE(task.RestoreWindow());
    EXPECT_TRUE(log->containsSubstring("Could not find monitor with deviceID . Cannot restore window "));
    RestoreContext noVd = Context(stored, current);
    noVd.vdMonitorIndex = index;
    RestoreTask centre{current.windowInfos[0], std::nullopt, 0, std::make_shared<const RestoreContext>(noVd), task.counter};
    EXPECT_FALSE(centre.PlaceWindowAtMonitorCenter());
  }

  // A whole document with such indices: nothing breaks and the other window is restored.
  w32::HWND good = Seed(u"Good", {100, 100, 400, 300});
  Manager().RunPass();
  Manager().RunPass();  // the updates keep the forwarding verdict
  current = WSR::GetCurrentLayout(true, nullptr);
  const RECT vd = VdRect();
  stored.windowInfos = {Stored(reinterpret_cast<std::uintptr_t>(h), u"W", {3100, 200, 3400, 400}, 7),
                        Stored(0x901, u"X", {3100, 200, 3400, 400}, -1),
                        Stored(reinterpret_cast<std::uintptr_t>(good), u"Good", {3100, 200, 3400, 400}, VdIndex(current))};
  WriteStored(stored);
  EXPECT_TRUE(WSR::RestoreVirelithLayout(&Manager(), false));
  EXPECT_EQ(RectOf(good), (RECT{3100 + vd.left - 3000, 200 + vd.top - 100, 3400 + vd.left - 3000, 400 + vd.top - 100}));
}

TEST_F(LayoutRestore, WithoutAStoredLayoutEveryWindowIsCentredAndThenSpread) {
  auto a = AppWindow({0, 0, 400, 300}, u"A");
  auto b = AppWindow({50, 50, 450, 350}, u"B");
  Manager().RunPass();
  ASSERT_TRUE(a->IsForwardable());
  fs::remove(fs::path(w32::NativePath(WSR::GetVirelithLayoutFilePath())));
  EXPECT_TRUE(WSR::RestoreVirelithLayout(&Manager(), false));
  const RECT vd = VdRect();
  const LONG left = vd.left + ((vd.right - vd.left) - 400) / 2, top = vd.top + ((vd.bottom - vd.top) - 300) / 2;
  EXPECT_EQ(RectOf(a->Identity().hwnd), (RECT{left, top, left + 400, top + 300}));
  EXPECT_EQ(RectOf(b->Identity().hwnd), (RECT{left, top, left + 400, top + 300}));
  EXPECT_TRUE(log->containsInOrder({"Failed to load Virelith layout from JSON file", "RestoreInitialVirelithLayout",
                                    "Restoring windows by moving to center", "Restoring inital Virelith layout is done.",
                                    "Spreading windows on canvas", "Spreading 2 windows"}))
      << log->dump();
  EXPECT_EQ(a->Queue().Size() + b->Queue().Size(), 2u);
}

// Two sessions on one machine: the virtual monitor departs with the first and arrives again for the
// second, which finds it in the first session's document and puts the windows back.
TEST_F(LayoutRestore, TheNextSessionFindsTheStoredVirtualMonitorAndPutsItsWindowsBack) {
  const RECT vd = VdRect();
  const RECT atA{vd.left + 100, vd.top + 80, vd.left + 700, vd.top + 500};
  const RECT atB{vd.left + 900, vd.top + 300, vd.left + 1300, vd.top + 600};
  auto a = AppWindow(atA, u"Report");
  auto b = AppWindow(atB, u"Budget");
  Manager().RunPass();
  ASSERT_TRUE(WSR::DumpLayoutToJsonFile(WSR::GetVirelithLayoutFilePath(), WSR::GetCurrentLayout(true, nullptr)));

  // The session ends: the monitor departs and the windows go back to the laptop.
  ASSERT_TRUE(ctl::display::RemoveMonitor(ctl::display::kVirtualDisplayLuid, ctl::display::kVirtualMonitorTarget));
  ctl::SeededWindows::move(a->Identity().hwnd, {100, 100, 700, 520});
  ctl::SeededWindows::move(b->Identity().hwnd, {200, 200, 600, 500});

  // The next session: the monitor arrives again.
  ctl::display::SeedVirtualMonitor({.active = true});
  ASSERT_EQ(VdRect(), vd);
  Manager().RunPass();
  log->clear();
  EXPECT_TRUE(WSR::RestoreVirelithLayout(&Manager(), false));
  EXPECT_FALSE(log->containsSubstring("No matching monitor found in stored layout")) << log->dump();
  EXPECT_TRUE(log->contains("Restoring windows by nearest match is done.")) << log->dump();
  EXPECT_EQ(RectOf(a->Identity().hwnd), atA);
  EXPECT_EQ(RectOf(b->Identity().hwnd), atB);
}

TEST_F(LayoutRestore, HangingRestoreThreadsTimeOutAfterFifteenSecondsAndAreJoinedAtTeardown) {
  w32::HWND h = Seed(u"W", {100, 100, 400, 300});
  DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
  ctl::Inject::arm({"SetWindowPlacement", 0, {}, ctl::Occurrence::next(1), std::chrono::seconds(20), true});
  bool result = true;
  std::chrono::nanoseconds waited{};
  std::size_t runningAfter = 99;
  testsupport::RunOnManualClock([&] {
    const auto start = w32::steady_clock::now();
    result = WSR::RestoreWindowsByMovingToCenter(Context(DesktopLayout{}, current));
    waited = w32::steady_clock::now() - start;
    // Teardown's join, repeated: the clock may pass a join's guard while the woken thread still
    // runs, so the rounds are bounded in real time (a loaded machine may take long to run it).
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (detached::Running() > 0 && std::chrono::steady_clock::now() < guard)
      detached::CancelAndJoinAll(std::chrono::milliseconds(1000));
    runningAfter = detached::Running();
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(waited, std::chrono::milliseconds(15000));
  EXPECT_TRUE(log->contains("RestoreWindow threads did not finish within timeout"));
  EXPECT_EQ(runningAfter, 0u);
  EXPECT_TRUE(log->contains(fmt::format("RestoreWindow thread done for hwnd {:#x}", reinterpret_cast<std::uintptr_t>(h))));
}

TEST_F(LayoutRestore, AThreadThatCannotStartGivesBackItsCountAndThePassGoesOn) {
  Seed(u"W1", {100, 100, 400, 300});
  Seed(u"W2", {100, 100, 400, 300});
  DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
  int attempts = 0;
  restore_threads::SetStarter([&](std::string, std::function<void(const StopToken&)>) {
    ++attempts;
    return false;
  });
  ctl::Clock::manual();
  const auto start = w32::steady_clock::now();
  EXPECT_TRUE(WSR::RestoreWindowsByMovingToCenter(Context(DesktopLayout{}, current)));
  EXPECT_EQ(w32::steady_clock::now(), start);  // the wait ended at once
  ctl::Clock::real();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(log->countSubstring("RestoreWindow thread could not be started for hwnd"), 2u);
}

TEST_F(LayoutRestore, APlacementIsAppliedTwiceAndItsLandingJudged) {
  struct Case {
    const char* name;
    ctl::Landing landing;
    const char* line;  // empty: accepted silently
  };
  const Case cases[] = {
      {"exact", {}, ""},
      {"a few pixels off inside the work area", {3, 2, false}, "accepted within tolerance (fully inside monitor)"},
      {"further off", {20, 0, false}, "Window placement not yet matched."},
      {"refused", {0, 0, true}, "Window placement not yet matched."},
  };
  const RECT vd = VdRect();
  const RECT target{vd.left + 100, vd.top + 100, vd.left + 500, vd.top + 400};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w32::HWND h = Seed(u"W", {10, 10, 110, 110});
    ctl::SeededWindows::setLanding(h, c.landing);
    w32::WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    ASSERT_TRUE(w32::GetWindowPlacement(h, &wp));
    wp.rcNormalPosition = target;
    log->clear();
    ctl::Windows::clearCalls();
    ctl::SeededWindows::clearMessages();
    EXPECT_TRUE(WSR::RestoreWindowPlacement(h, wp, target, 0, true));
    EXPECT_EQ(CallsFor("SetWindowPlacement", h).size(), 2u);
    EXPECT_EQ(CallsFor("SetWindowPos", h).size(), 2u);
    const bool judged = log->containsSubstring("accepted within tolerance") || log->containsSubstring("not yet matched");
    if (std::string(c.line).empty()) {
      EXPECT_FALSE(judged) << log->dump();
    } else {
      EXPECT_TRUE(log->containsSubstring(c.line)) << log->dump();
    }
    // Each application waits for the window with a null message.
    std::size_t nulls = 0;
    for (const auto& m : ctl::SeededWindows::messages(h)) nulls += m.message == w32::WM_NULL;
    EXPECT_EQ(nulls, 4u);
  }
}

// --- Verification --------------------------------------------------------------------------------

class LayoutVerification : public LayoutRestore {
 protected:
  // Stores the current layout as the session's document.
  DesktopLayout StoreCurrent() {
    DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
    WriteStored(current);
    return current;
  }
  std::vector<std::string> ResultLines() {
    std::vector<std::string> out;
    for (const auto& l : log->lines())
      if (l.rfind("Window HWND: ", 0) == 0 || l.rfind("Process: ", 0) == 0 || l.rfind("Result Flags: ", 0) == 0 ||
          l.rfind("- ", 0) == 0)
        out.push_back(l);
    return out;
  }
};

TEST_F(LayoutVerification, EachDifferenceIsReportedWithItsFlag) {
  w32::HWND h = Seed(u"Doc", {2000, 100, 2500, 500});
  const std::string hwnd = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(h));
  StoreCurrent();
  EXPECT_TRUE(WSR::VerifyVirelithLayout());
  EXPECT_TRUE(ResultLines().empty());

  // The show command alone.
  ctl::SeededWindows::setShowCmd(h, w32::SW_SHOWMAXIMIZED);
  log->clear();
  EXPECT_FALSE(WSR::VerifyVirelithLayout());
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"Window HWND: " + hwnd,
                                                     "Process: \"app.exe\" Title: \"" + HashForLog("Doc") + "\"",
                                                     "Result Flags: 8", "- ShowCmd differs. was: 1 now: 3"}));
  ctl::SeededWindows::setShowCmd(h, w32::SW_SHOWNORMAL);

  // A move on the same monitor: the positions, relative to it.
  ctl::SeededWindows::move(h, {2010, 120, 2510, 520});
  ctl::SeededWindows::update(h, [](nlohmann::json& w) { w.erase("normal"); });
  log->clear();
  EXPECT_FALSE(WSR::VerifyVirelithLayout());
  const RECT vd = VdRect();
  auto rel = [&](LONG l, LONG t, LONG r, LONG b) {
    return fmt::format("RECT[left: {}, top: {}, right: {}, bottom: {}]", l - vd.left, t - vd.top, r - vd.left, b - vd.top);
  };
  EXPECT_TRUE(log->contains("Result Flags: 80")) << log->dump();
  EXPECT_TRUE(log->contains("- Position differs. was: " + rel(2000, 100, 2500, 500) + " now: " + rel(2010, 120, 2510, 520)));
  EXPECT_TRUE(log->contains("- Placement position differs. was: " + rel(2000, 100, 2500, 500) + " now: " +
                            rel(2010, 120, 2510, 520)));

  // Another monitor in the stored document: only the monitor flag.
  DesktopLayout stored = WSR::GetCurrentLayout(true, nullptr);
  for (auto& m : stored.monitorInfos)
    if (m.isVirelithVD) m.deviceID = "MONITOR\\OTHER\\1";
  WriteStored(stored);
  log->clear();
  EXPECT_FALSE(WSR::VerifyVirelithLayout());
  EXPECT_TRUE(log->contains("Result Flags: 2")) << log->dump();
  EXPECT_EQ(log->countSubstring("- Monitor changed (window isn't in same monitor). was: MONITOR\\OTHER\\1 now: "), 1u);
  EXPECT_EQ(log->countSubstring("- "), 1u);
}

TEST_F(LayoutVerification, AnUnmatchedWindowAndAnEmptyVirtualMonitor) {
  // The virtual monitor without windows matches a document without windows.
  StoreCurrent();
  EXPECT_TRUE(WSR::VerifyVirelithLayout());
  EXPECT_TRUE(log->contains("No windows found in the current layout. Nothing to compare."));

  w32::HWND h = Seed(u"New", {2000, 100, 2500, 500});
  log->clear();
  EXPECT_FALSE(WSR::VerifyVirelithLayout());
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"Window HWND: " + fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(h)),
                                                     "Process: \"app.exe\" Title: \"" + HashForLog("New") + "\"",
                                                     "Result Flags: 1", "- No stored window"}));
  EXPECT_EQ(HashForLog("New").rfind("HASHED:0x", 0), 0u);

  // Without the virtual monitor nothing is compared.
  ctl::display::RemoveMonitor(ctl::display::kVirtualDisplayLuid, ctl::display::kVirtualMonitorTarget);
  log->clear();
  EXPECT_FALSE(WSR::VerifyVirelithLayout());
  EXPECT_TRUE(log->contains("No Virelith monitor found in the current layout"));
}

TEST_F(LayoutVerification, CompareLayoutsNeedsAHandlerAndReportsUnknownMonitorIndicesAsMonitorChanged) {
  EXPECT_FALSE(WSR::CompareLayouts({}, {}, 0, nullptr));
  EXPECT_TRUE(log->contains("resultHandler is nullptr"));
  w32::HWND h = Seed(u"Doc", {2000, 100, 2500, 500});
  DesktopLayout current = WSR::GetCurrentLayout(true, nullptr);
  DesktopLayout stored = current;
  stored.windowInfos[0].monitorIndex = 7;
  std::vector<std::uint32_t> flags;
  EXPECT_TRUE(WSR::CompareLayouts(stored, current, -1, [&](const ComparisonResult& r) {
    EXPECT_EQ(r.currentWindow.hwnd, h);
    flags.push_back(r.flags);
  }));
  EXPECT_EQ(flags, (std::vector<std::uint32_t>{MonitorChanged}));
}

}  // namespace
}  // namespace paneforge::testing
