// Restoring a stored layout by nearest match (one owned thread per window), the initial layout,
// the verification of the current layout against the stored one, and the external layout helper.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "common/text.h"
#include "desktop_state/restore_threads.h"
#include "desktop_state/windows_state_restorer.h"
#include "virelith/support/detached_work.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/process.h"
#include "virelith/support/product_process.h"
#include "virelith/support/text.h"
#include "w32/clock.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/window.h"
#include "kernel/components.h"

namespace paneforge {

using namespace w32;

namespace {

constexpr UINT kBusyWaitMs = 2000;
constexpr LONG kPlacementTolerancePx = 8;

std::string Hwnd(HWND h) { return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(h)); }
std::string Hwnd(std::uintptr_t h) { return fmt::format("{:#x}", h); }
std::string Rect(const RECT& r) { return fmt::format("RECT([{},{}]x[{},{}])", r.left, r.top, r.right, r.bottom); }
std::string Logged(const std::u16string& text) { return HashForLog(WideToUtf8(text)); }

bool IsMinimizedShowCmd(UINT showCmd) { return showCmd == SW_SHOWMINIMIZED || showCmd == SW_MINIMIZE; }

RECT Shifted(RECT r, LONG dx, LONG dy) { return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

bool Intersects(const RECT& a, const RECT& b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
bool SamePoint(const POINT& a, const POINT& b) { return a.x == b.x && a.y == b.y; }

RECT Relative(const RECT& r, const MonitorInfo& m) {
  return Shifted(r, -m.monitorRect.left, -m.monitorRect.top);
}

// Lets a busy window catch up; its failure is of no consequence.
void WaitForWindow(HWND hwnd) {
  DWORD_PTR result = 0;
  SendMessageTimeoutA(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, kBusyWaitMs, &result);
}

bool ValidIndex(const DesktopLayout& layout, std::int32_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < layout.monitorInfos.size();
}

UINT AppliedFlags(UINT flags, const RestoreContext& context) {
  flags |= WPF_ASYNCWINDOWPLACEMENT;
  if (context.clearRestoreToMaximized) flags &= ~WPF_RESTORETOMAXIMIZED;
  return flags;
}

std::int32_t VirtualMonitorIndex(const DesktopLayout& layout) {
  for (std::size_t i = 0; i < layout.monitorInfos.size(); ++i)
    if (layout.monitorInfos[i].isVirelithVD) return static_cast<std::int32_t>(i);
  return -1;
}

}  // namespace

// --- Restore threads -----------------------------------------------------------------------------

namespace restore_threads {
namespace {
Starter& CurrentStarter() {
  static Starter& starter = *new Starter([](std::string name, std::function<void(const StopToken&)> work) {
    return detached::Start(std::move(name), std::move(work));
  });
  return starter;
}
}  // namespace

void SetStarter(Starter starter) {
  CurrentStarter() = starter ? std::move(starter) : [](std::string name, std::function<void(const StopToken&)> work) {
    return detached::Start(std::move(name), std::move(work));
  };
}

bool Start(std::string name, std::function<void(const StopToken&)> work) {
  return CurrentStarter()(std::move(name), std::move(work));
}

}  // namespace restore_threads

// --- Nearest match -------------------------------------------------------------------------------

namespace {
std::int32_t SimilarityOfLengths(std::size_t shorter, std::int32_t common) {
  if (common == 0) return 0;
  return static_cast<std::int32_t>(std::log2(static_cast<double>(common) + 1.0) /
                                   std::log2(static_cast<double>(shorter) + 1.0) * 100.0);
}

// What a common run of `common` units adds to the score of titles whose shorter has `shorter`.
std::int32_t TitlePoints(std::size_t shorter, std::int32_t common) {
  return SimilarityOfLengths(shorter, common) * 30 / 100;
}

// The shortest common run that adds at least `points` for titles whose shorter has `shorter`
// units (0 when none is needed, -1 when no run can). The points never fall as the run grows, so
// a search by halves finds the same run as trying each.
std::int32_t ShortestRunAdding(std::size_t shorter, std::int32_t points) {
  if (points <= 0) return 0;
  const auto whole = static_cast<std::int32_t>(shorter);
  if (TitlePoints(shorter, whole) < points) return -1;
  std::int32_t low = 1, high = whole;  // the run lies in [low, high]
  while (low < high) {
    const std::int32_t mid = low + (high - low) / 2;
    if (TitlePoints(shorter, mid) >= points) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}
}  // namespace

std::int32_t TitleSimilarityScore(const std::u16string& a, const std::u16string& b) {
  const std::size_t m = std::min(a.size(), b.size());
  if (m == 0) return a.empty() && b.empty() ? 100 : 0;
  return SimilarityOfLengths(m, LongestCommonSubstringLength(a, b));
}

// A bit per hashed run of kRunFilterUnits units of a process's stored titles. A title's longest
// stretch whose every run has its bit set bounds the longest run it shares with any of them; a
// set bit of another run only makes the bound longer, never shorter, so the bound stays sound.
// Each stored title also has bits of its own runs alone, so a title that lacks every run a shared
// run of some length would have to hold is passed over without being read.
struct StoredTitles::RunFilter {
  static constexpr std::size_t kUnits = kRunFilterUnits;
  std::vector<std::uint64_t> words;
  std::uint64_t mask = 0;  // of bit numbers
  // Per entry, its bits: from its first word, as many as its mask allows.
  std::vector<std::uint64_t> entryWords;
  std::vector<std::uint32_t> entryFirst, entryMask;

  // The stretches of the last title bounded: [first, last] runs in a row with their bit set,
  // with each run's hash.
  struct Stretch {
    std::uint32_t first = 0, last = 0;
  };
  std::vector<Stretch> stretches;
  std::vector<std::uint64_t> hashes;
  // The runs of the last title that every shared run of `pivotRun` units holds one of: where
  // they start in it, and their hashes.
  std::int32_t pivotRun = -1;
  std::vector<std::uint32_t> pivotStarts;
  std::vector<std::uint64_t> pivots;

  static std::uint64_t Hash(const char16_t* units) {
    std::uint64_t a, b;
    static_assert(kUnits * sizeof(char16_t) == sizeof a + sizeof b);
    std::memcpy(&a, units, sizeof a);
    std::memcpy(&b, units + 4, sizeof b);
    std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 31);
  }
  // An entry's bit of a run: high bits of its hash, apart from the low ones the process's bit takes.
  static std::uint32_t EntryBit(std::uint64_t h, std::uint32_t entryMask) {
    return static_cast<std::uint32_t>(h >> 40) & entryMask;
  }
  RunFilter(const DesktopLayout& stored, const std::vector<Entry>& entries) {
    std::size_t runs = 0;
    entryFirst.resize(entries.size());
    entryMask.resize(entries.size());
    std::size_t entryBits = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      const std::size_t own = e.length >= kUnits ? e.length - kUnits + 1 : 0;
      runs += own;
      // About 8 bits a run: one of a title's runs in eight finds a bit of another set by chance.
      std::size_t bits = 64;
      while (bits < own * 8) bits <<= 1;
      entryFirst[i] = static_cast<std::uint32_t>(entryBits / 64);
      entryMask[i] = static_cast<std::uint32_t>(bits - 1);
      entryBits += bits;
    }
    entryWords.assign(entryBits / 64, 0);
    // About 16 bits a run: few runs of another title find their bit set by chance.
    std::size_t bits = 4096;
    while (bits < runs * 16 && bits < (std::size_t{1} << 28)) bits <<= 1;
    words.assign(bits / 64, 0);
    mask = bits - 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::u16string& t = stored.windowInfos[entries[i].index].title;
      std::uint64_t* own = entryWords.data() + entryFirst[i];
      for (std::size_t k = 0; k + kUnits <= t.size(); ++k) {
        const std::uint64_t h = Hash(t.data() + k);
        Set(h);
        const std::uint32_t bit = EntryBit(h, entryMask[i]);
        own[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      }
    }
  }
  void Set(std::uint64_t h) { const std::uint64_t bit = h & mask; words[bit >> 6] |= std::uint64_t{1} << (bit & 63); }
  bool Test(std::uint64_t h) const { const std::uint64_t bit = h & mask; return words[bit >> 6] >> (bit & 63) & 1; }

  // No stored title shares a run longer than this with `title`; the stretches it is found from are
  // kept for Lacks.
  std::size_t LongestSharedRunBound(std::u16string_view title) {
    stretches.clear();
    hashes.clear();
    pivotRun = -1;
    if (title.size() < kUnits) return title.size();
    std::size_t best = kUnits - 1, covered = 0;  // runs in a row with their bit set
    for (std::size_t i = 0; i + kUnits <= title.size(); ++i) {
      const std::uint64_t h = Hash(title.data() + i);
      hashes.push_back(h);
      if (!Test(h)) {
        covered = 0;
        continue;
      }
      if (covered++ == 0) stretches.push_back(Stretch{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i)});
      stretches.back().last = static_cast<std::uint32_t>(i);
      best = std::max(best, covered + kUnits - 1);
    }
    return best;
  }

  // Whether the entry at `pos` surely shares no run of `run` units (more than kUnits) with the
  // last title bounded. A shared run lies in one of its stretches (its every run is in a stored
  // title), and of a stretch's runs every window of `run` units holds one of those taken `run` -
  // kUnits + 1 apart; the entry holds that one, so lacking all of them it shares none.
  bool Lacks(std::size_t pos, std::int32_t run) {
    PivotsFor(run);
    for (const std::uint64_t h : pivots)
      if (Holds(pos, h)) return false;
    return true;
  }

  // Whether the entry at `pos`, titled `other`, shares a run of `run` units (more than kUnits)
  // with `title`, the last title bounded: 1 or 0, or -1 where so many of the pivots are in its
  // bits that the title's index answers sooner. Every shared run of that length holds a pivot,
  // so it is found by widening each place of a pivot in `other` both ways.
  int SharesByPivots(std::size_t pos, std::u16string_view title, std::u16string_view other, std::int32_t run) {
    constexpr int kMostPivots = 4;
    PivotsFor(run);
    int held = 0;
    for (const std::uint64_t h : pivots) held += Holds(pos, h);
    if (held > kMostPivots) return -1;
    // Titles of a unit or two repeated hold a pivot at many places; those the index answers.
    constexpr int kMostPlaces = 16;
    int places = 0;
    const std::size_t widen = static_cast<std::size_t>(run) - kUnits;  // units wanted beside a pivot
    for (std::size_t k = 0; k < pivots.size(); ++k) {
      if (!Holds(pos, pivots[k])) continue;
      const std::size_t at = pivotStarts[k];
      const std::u16string_view needle = title.substr(at, kUnits);
      for (std::size_t found = other.find(needle); found != std::u16string_view::npos; found = other.find(needle, found + 1)) {
        if (++places > kMostPlaces) return -1;
        std::size_t before = 0, after = 0;
        while (before < widen && before < at && before < found && title[at - 1 - before] == other[found - 1 - before])
          ++before;
        while (before + after < widen && at + kUnits + after < title.size() && found + kUnits + after < other.size() &&
               title[at + kUnits + after] == other[found + kUnits + after])
          ++after;
        if (before + after >= widen) return 1;
      }
    }
    return 0;
  }

 private:
  bool Holds(std::size_t pos, std::uint64_t h) const {
    const std::uint32_t bit = EntryBit(h, entryMask[pos]);
    return entryWords[entryFirst[pos] + (bit >> 6)] >> (bit & 63) & 1;
  }
  void PivotsFor(std::int32_t run) {
    if (run == pivotRun) return;
    pivotRun = run;
    pivots.clear();
    pivotStarts.clear();
    const std::size_t span = static_cast<std::size_t>(run) - kUnits;  // runs a window holds, less one
    for (const Stretch& s : stretches)
      for (std::size_t p = s.first + span; p <= s.last; p += span + 1) {
        pivotStarts.push_back(static_cast<std::uint32_t>(p));
        pivots.push_back(hashes[p]);
      }
  }
};

StoredTitles::StoredTitles(const DesktopLayout& stored) {
  for (std::size_t i = 0; i < stored.windowInfos.size(); ++i) {
    const WindowInfo& s = stored.windowInfos[i];
    if (!s.valid) continue;
    firstByHandle.emplace(reinterpret_cast<std::uintptr_t>(s.hwnd), static_cast<std::uint32_t>(i));
    Process& p = processes[s.processName];
    const std::size_t hash = std::hash<std::u16string>{}(s.title);
    p.byHash.emplace(hash, static_cast<std::uint32_t>(p.entries.size()));
    const auto classId = p.classIds.emplace(s.className, static_cast<std::uint32_t>(p.classIds.size())).first->second;
    p.groups[Process::GroupKey(classId, s.style)].positions.push_back(static_cast<std::uint32_t>(p.entries.size()));
    p.entries.push_back(Entry{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(s.title.size()), hash, classId,
                              static_cast<std::uint32_t>(s.style)});
  }
  for (auto& [name, p] : processes)
    for (auto& [key, group] : p.groups) {
      const auto& at = group.positions;
      group.nextOtherLength.assign(at.size(), static_cast<std::uint32_t>(at.size()));
      for (std::size_t k = at.size() - 1; k-- > 0;)
        group.nextOtherLength[k] = p.entries[at[k]].length != p.entries[at[k + 1]].length
                                       ? static_cast<std::uint32_t>(k + 1)
                                       : group.nextOtherLength[k + 1];
    }
}

StoredTitles::~StoredTitles() = default;

const StoredTitles::RunsForPoints& StoredTitles::RunsFor(std::size_t shorter) const {
  auto [it, made] = runsByShorter.try_emplace(shorter);
  if (made)
    for (std::int32_t points = 0; points <= 30; ++points) it->second[static_cast<std::size_t>(points)] = ShortestRunAdding(shorter, points);
  return it->second;
}

std::int32_t WindowInfo::MatchScore(const WindowInfo& stored) const {
  if (stored.hwnd == hwnd) return std::numeric_limits<std::int32_t>::max();
  if (stored.processName != processName) return -1;
  return (stored.className == className ? 25 : 0) + (stored.style == style ? 5 : 0) +
         TitleSimilarityScore(stored.title, title) * 30 / 100;
}

bool WindowInfo::FindNearestMatch(const DesktopLayout& stored, WindowInfo& match) const {
  return FindNearestMatch(stored, StoredTitles(stored), match);
}

namespace {
constexpr std::uint32_t kNoMatch = std::numeric_limits<std::uint32_t>::max();

// The chosen stored window's place in the stored layout's windows, kNoMatch for none.
std::uint32_t NearestStored(const WindowInfo& current, const DesktopLayout& stored, const StoredTitles& titles,
                            std::int32_t* matchScore) {
  const std::u16string& title = current.title;
  const std::uint32_t style = current.style;
  if (auto it = titles.firstByHandle.find(reinterpret_cast<std::uintptr_t>(current.hwnd)); it != titles.firstByHandle.end()) {
    if (matchScore) *matchScore = std::numeric_limits<std::int32_t>::max();
    return it->second;
  }
  const auto found = titles.processes.find(current.processName);
  if (found == titles.processes.end()) return kNoMatch;
  const StoredTitles::Process& process = found->second;
  const auto& entries = process.entries;
  const auto classFound = process.classIds.find(current.className);
  const std::uint32_t classId =
      classFound == process.classIds.end() ? std::numeric_limits<std::uint32_t>::max() : classFound->second;
  auto baseOf = [&](const StoredTitles::Entry& e) {
    return (e.classId == classId ? 25 : 0) + (e.style == style ? 5 : 0);
  };
  const std::size_t titleHash = std::hash<std::u16string>{}(title);
  // The best of the stored windows with this very title, known before the scan: a window before
  // it must reach its score to be chosen instead, one after it must pass it.
  std::size_t seedPos = entries.size();
  std::int32_t seedScore = -1;
  auto [equalFrom, equalTo] = process.byHash.equal_range(titleHash);
  for (auto it = equalFrom; it != equalTo; ++it) {
    const std::uint32_t pos = it->second;
    if (stored.windowInfos[entries[pos].index].title != title) continue;
    const std::int32_t score = baseOf(entries[pos]) + 30;
    if (score > seedScore || (score == seedScore && pos < seedPos)) {
      seedScore = score;
      seedPos = pos;
    }
  }
  // The index is of this window's own title, so it stays in the cache while the stored titles
  // stream through it; built, in the storage the last title's left, only when a title must be
  // compared.
  bool indexed = false;
  auto index = [&]() -> const SubstringIndex& {
    if (!indexed) {
      titles.index.Assign(title);
      indexed = true;
    }
    return titles.index;
  };
  // How long a run any stored title of the process shares with this one, once asked for.
  std::optional<std::size_t> runBound;
  // Runs this short are not worth bounding: about every title shares one.
  constexpr std::size_t kSharedRunFloor = StoredTitles::kRunFilterUnits - 1;
  auto sharedRunBound = [&]() -> std::size_t {
    if (!runBound) {
      if (!process.runs && ++process.boundQueries >= 8)
        process.runs = std::make_unique<StoredTitles::RunFilter>(stored, entries);
      runBound = process.runs ? process.runs->LongestSharedRunBound(title) : title.size();
    }
    return *runBound;
  };
  // An equal title of the same class and style scores the most any window can; only an earlier
  // window of that class and style whose title holds all of the shorter one (so not of the same
  // length) can reach it too, and the first such is chosen.
  // They are read from the process's windows of this class and style, passing over those of this
  // title's length a block at a time, and a title the filter says cannot hold the shorter is not read.
  if (seedScore == 60) {
    std::size_t chosen = seedPos;
    const auto group = title.empty() ? process.groups.end()
                                     : process.groups.find(StoredTitles::Process::GroupKey(classId, style));
    if (group != process.groups.end()) {
      const auto& at = group->second.positions;
      for (std::size_t k = 0; k < at.size() && at[k] < seedPos;) {
        const std::size_t pos = at[k];
        const StoredTitles::Entry& e = entries[pos];
        if (e.length == title.size()) {
          k = group->second.nextOtherLength[k];
          continue;
        }
        ++k;
        if (e.length == 0) continue;
        const auto shorter = std::min<std::size_t>(e.length, title.size());
        if (shorter > kSharedRunFloor &&
            (shorter > sharedRunBound() ||
             (shorter > StoredTitles::kRunFilterUnits && process.runs &&
              process.runs->Lacks(pos, static_cast<std::int32_t>(shorter)))))
          continue;
        if (index().SharesRunOf(stored.windowInfos[e.index].title, static_cast<std::int32_t>(shorter))) {
          chosen = pos;
          break;
        }
      }
    }
    if (matchScore) *matchScore = 60;
    return entries[chosen].index;
  }
  std::size_t bestPos = entries.size();
  std::int32_t bestScore = -1;
  // The runs of the last length of the shorter title met.
  std::size_t runsShorter = 0;
  const StoredTitles::RunsForPoints* runs = nullptr;
  // The points of the last longest run in reach met, for the shorter title's length then.
  std::size_t reachShorter = 0, reachRun = 0;
  std::int32_t reachPoints = -1;
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    // The score this window needs to be the earliest of the highest.
    const std::int32_t need = std::max(bestScore + 1, pos < seedPos ? seedScore : 0);
    if (need > 60) break;  // class, style and an equal title: nothing later can pass it
    if (pos == seedPos) {
      if (seedScore >= need) {
        bestScore = seedScore;
        bestPos = pos;
      }
      continue;
    }
    const StoredTitles::Entry& e = entries[pos];
    const std::int32_t base = baseOf(e);
    // The title adds 30 at the most.
    if (base + 30 < need) continue;
    const std::u16string& storedTitle = stored.windowInfos[e.index].title;
    std::int32_t points;
    if (e.hash == titleHash && storedTitle == title) {
      points = 30;
    } else {
      const std::size_t m = std::min<std::size_t>(e.length, title.size());
      if (m == 0) {
        points = 0;
      } else {
        // No title of the process shares a longer run than the filter's bound, nor another title
        // of the same length all of it: a title whose most points within that cannot reach the
        // score needed is passed over at once.
        const std::size_t reach = std::min(e.length == title.size() ? m - 1 : m, sharedRunBound());
        if (reachPoints < 0 || m != reachShorter || reach != reachRun) {
          reachShorter = m;
          reachRun = reach;
          reachPoints = TitlePoints(m, static_cast<std::int32_t>(reach));
        }
        if (base + reachPoints < need) continue;
        if (!runs || m != runsShorter) {
          runsShorter = m;
          runs = &titles.RunsFor(m);
        }
        // A run as long as this no stored title of the process can share with this one: another
        // title of the same length shares less than all of it, and none more than the filter says.
        auto beyondReach = [&](std::int32_t run) {
          const auto wanted = static_cast<std::size_t>(run);
          if (e.length == title.size() && wanted >= m) return true;
          if (wanted <= kSharedRunFloor) return false;
          return wanted > sharedRunBound() || (wanted > StoredTitles::kRunFilterUnits && process.runs &&
                                               process.runs->Lacks(pos, run));
        };
        // Whether the stored title shares a run of `run` units with this one: a run long enough
        // for the filter by its pivots, where they answer; else through this title's index.
        auto shares = [&](std::int32_t run) {
          if (static_cast<std::size_t>(run) > StoredTitles::kRunFilterUnits && process.runs && runBound) {
            const int byPivots = process.runs->SharesByPivots(pos, title, storedTitle, run);
            if (byPivots >= 0) return byPivots == 1;
          }
          return index().SharesRunOf(storedTitle, run);
        };
        const std::int32_t needed = need - base;
        if (needed > 0) {
          // Only a title sharing a run long enough to reach the score needed needs its exact
          // points, found by asking for the run of each point more.
          const std::int32_t run = (*runs)[static_cast<std::size_t>(needed)];
          if (run < 0 || beyondReach(run)) continue;
          if (!shares(run)) continue;
          points = needed;
          while (points < 30) {
            const std::int32_t next = (*runs)[static_cast<std::size_t>(points) + 1];
            if (next < 0 || (next != (*runs)[static_cast<std::size_t>(points)] &&
                             (beyondReach(next) || !shares(next))))
              break;
            ++points;
          }
        } else {
          // Any points will do: the most this title can have is found, once the process has its
          // filter, from the top down while the runs are long enough for it, as it passes over
          // most of them without reading the title; then by halves between none (the empty run)
          // and the least known not shared, each step one run asked for. Either costs less than
          // the whole longest common run.
          std::int32_t have = 0, lack = 31;  // the points shared for sure, the least known not
          sharedRunBound();  // makes the filter once enough titles have asked
          const bool filtered = process.runs != nullptr;
          for (std::int32_t top = 30; filtered && top > 0; --top) {
            const std::int32_t run = (*runs)[static_cast<std::size_t>(top)];
            if (run >= 0 && static_cast<std::size_t>(run) <= kSharedRunFloor) break;
            if (run >= 0 && !beyondReach(run) && shares(run)) {
              have = top;
              break;
            }
            lack = top;
          }
          while (lack - have > 1) {
            const std::int32_t mid = have + (lack - have) / 2;
            const std::int32_t run = (*runs)[static_cast<std::size_t>(mid)];
            if (run >= 0 && (run == (*runs)[static_cast<std::size_t>(have)] ||
                             (!beyondReach(run) && shares(run)))) {
              have = mid;
            } else {
              lack = mid;
            }
          }
          points = have;
        }
      }
    }
    const std::int32_t score = base + points;
    if (score >= need) {
      bestScore = score;
      bestPos = pos;
    }
  }
  if (bestPos == entries.size()) return kNoMatch;
  if (matchScore) *matchScore = bestScore;
  return entries[bestPos].index;
}
}  // namespace

bool WindowInfo::FindNearestMatch(const DesktopLayout& stored, const StoredTitles& titles, WindowInfo& match,
                                  std::int32_t* matchScore) const {
  const std::uint32_t chosen = NearestStored(*this, stored, titles, matchScore);
  if (chosen == kNoMatch) return false;
  match = stored.windowInfos[chosen];
  return true;
}

NearestMatchResult WindowsStateRestorer::ComputeNearestMatches(const DesktopLayout& current, DesktopLayout& stored,
                                                               std::int32_t monitorIndex) {
  NearestMatchResult result;
  if (monitorIndex >= 0) {
    const std::string deviceId = MonitorAt(current, monitorIndex).deviceID;
    const std::int32_t s = ValidIndex(current, monitorIndex) ? FindMonitorIndexByDeviceId(stored, deviceId) : -1;
    if (s < 0) {
      vlog::error("No matching monitor found in stored layout for deviceID {}", deviceId);
    } else {
      vlog::info("Marking invalid stored windows for monitor index {}", s);
      for (auto& w : stored.windowInfos) {
        if (w.monitorIndex < 0) {
          w.valid = false;
          vlog::warn("Stored window has invalid monitor index. hwnd:{} index:{}", Hwnd(w.hwnd), w.monitorIndex);
        } else if (w.monitorIndex == s) {
          w.valid = true;
        } else {
          w.valid = false;
          vlog::warn("Stored window is not on the required monitor. hwnd:{} index:{}", Hwnd(w.hwnd), w.monitorIndex);
        }
      }
    }
  }
  const StoredTitles titles(stored);
  // The score of each current window against the stored window it matched, in match order.
  std::unordered_map<std::uintptr_t, std::vector<std::int32_t>> scores;
  for (const auto& w : current.windowInfos) {
    std::int32_t score = 0;
    // Only the chosen window's handle is kept: the window itself is not copied.
    if (const std::uint32_t chosen = NearestStored(w, stored, titles, &score); chosen != kNoMatch) {
      const auto key = reinterpret_cast<std::uintptr_t>(stored.windowInfos[chosen].hwnd);
      result.matches[key].push_back(w);
      scores[key].push_back(score);
    } else {
      result.unmatched.push_back(w);
    }
  }
  // The closest of the windows sharing one stored window takes its place, the others the offsets.
  for (auto& [key, currents] : result.matches) {
    const std::vector<std::int32_t>& score = scores.at(key);
    std::vector<std::size_t> order(currents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    std::vector<WindowInfo> sorted;
    sorted.reserve(currents.size());
    for (std::size_t i : order) sorted.push_back(std::move(currents[i]));
    currents = std::move(sorted);
  }
  return result;
}

void NearestMatchResult::DebugToLog(const DesktopLayout& stored) const {
  vlog::info("NearestMatchResult::DebugToLog - Matched windows:");
  for (const auto& entry : matches) {
    const std::uintptr_t key = entry.first;
    const auto& currents = entry.second;
    auto it = std::find_if(stored.windowInfos.begin(), stored.windowInfos.end(),
                           [&](const WindowInfo& s) { return reinterpret_cast<std::uintptr_t>(s.hwnd) == key; });
    if (it == stored.windowInfos.end()) {
      vlog::warn("Stored window HWND {} not found in stored layout", Hwnd(key));
      continue;
    }
    vlog::info("Stored Window: HWND={}, Process=\"{}\", Title=\"{}\"", Hwnd(key), WideToUtf8(it->processName),
                 Logged(it->title));
    for (const auto& c : currents)
      vlog::info("   Matched Current Window: HWND={}, Process=\"{}\", Title=\"{}\"", Hwnd(c.hwnd),
                   WideToUtf8(c.processName), Logged(c.title));
  }
  vlog::info("NearestMatchResult::DebugToLog - Unmatched current windows:");
  for (const auto& c : unmatched)
    vlog::info("  Unmatched Current Window: HWND={}, Process=\"{}\", Title=\"{}\"", Hwnd(c.hwnd),
                 WideToUtf8(c.processName), Logged(c.title));
}

// --- One restore pass ----------------------------------------------------------------------------

bool WindowsStateRestorer::RestoreWindowsByNearestMatch(const RestoreContext& context) {
  vlog::info("Restoring windows by nearest match");
  auto pass = std::make_shared<RestoreContext>(context);
  NearestMatchResult result = ComputeNearestMatches(pass->currentLayout, pass->storedLayout, pass->vdMonitorIndex);
  if (pass->logNearestMatch) result.DebugToLog(pass->storedLayout);
  std::shared_ptr<const RestoreContext> shared = pass;
  auto counter = std::make_shared<std::atomic<std::int32_t>>(0);
  for (const auto& entry : result.matches) {
    const std::uintptr_t key = entry.first;
    const auto& currents = entry.second;
    const auto& stored = shared->storedLayout.windowInfos;
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const WindowInfo& s) { return reinterpret_cast<std::uintptr_t>(s.hwnd) == key; });
    if (it == stored.end()) {
      vlog::warn("Stored window with hwnd {} was matched but not found in stored layout", Hwnd(key));
      continue;
    }
    std::int32_t offset = 0;
    for (const auto& c : currents) {
      RestoreWindowAsync(c, *it, offset, shared, counter);
      offset += 40;
    }
  }
  for (const auto& c : result.unmatched) RestoreWindowAsync(c, std::nullopt, 0, shared, counter);
  if (!WaitForRestoreThreads(counter)) return false;
  vlog::info("Restoring windows by nearest match is done.");
  return true;
}

bool WindowsStateRestorer::RestoreWindowsByMovingToCenter(const RestoreContext& context) {
  vlog::info("Restoring windows by moving to center");
  auto pass = std::make_shared<RestoreContext>(context);
  pass->noMatchAction = NoMatchAction::MoveToCenter;
  std::shared_ptr<const RestoreContext> shared = pass;
  auto counter = std::make_shared<std::atomic<std::int32_t>>(0);
  for (const auto& c : shared->currentLayout.windowInfos) RestoreWindowAsync(c, std::nullopt, 0, shared, counter);
  if (!WaitForRestoreThreads(counter)) return false;
  vlog::info("Restoring inital Virelith layout is done.");
  return true;
}

void WindowsStateRestorer::RestoreWindowAsync(const WindowInfo& current, const std::optional<WindowInfo>& stored,
                                              std::int32_t offset, std::shared_ptr<const RestoreContext> context,
                                              std::shared_ptr<std::atomic<std::int32_t>> counter) {
  counter->fetch_add(1);
  auto task = std::make_shared<RestoreTask>(RestoreTask{current, stored, offset, std::move(context), counter});
  const HWND hwnd = current.hwnd;
  bool started = false;
  try {
    started = restore_threads::Start("RestoreWindow", [task](const StopToken&) {
      try {
        task->RestoreWindow();
      } catch (const std::exception& e) {
        vlog::error("RestoreWindow failed for hwnd {}: {}", Hwnd(task->current.hwnd), e.what());
      } catch (...) {
        vlog::error("RestoreWindow failed for hwnd {}", Hwnd(task->current.hwnd));
      }
      task->counter->fetch_sub(1);
      vlog::info("RestoreWindow thread done for hwnd {}", Hwnd(task->current.hwnd));
    });
  } catch (const std::exception& e) {
    vlog::error("RestoreWindow thread could not be started for hwnd {}: {}", Hwnd(hwnd), e.what());
  }
  if (!started) {
    // Nothing will count this window out; the pass goes on without it.
    counter->fetch_sub(1);
    vlog::error("RestoreWindow thread could not be started for hwnd {}", Hwnd(hwnd));
  }
}

bool WindowsStateRestorer::WaitForRestoreThreads(const std::shared_ptr<std::atomic<std::int32_t>>& counter) {
  std::int32_t waitedMs = 0;
  while (counter->load() > 0 && waitedMs < 15000) {
    w32::this_thread::sleep_for(std::chrono::milliseconds(100));
    waitedMs += 100;
  }
  if (counter->load() <= 0) return true;
  vlog::warn("RestoreWindow threads did not finish within timeout");
  return false;
}

// --- One window ----------------------------------------------------------------------------------

bool RestoreTask::RestoreWindow() const {
  vlog::info("RestoreWindow with Windows API for hwnd {}, offset: {}", Hwnd(current.hwnd), offset);
  WaitForWindow(current.hwnd);
  if (!stored) {
    switch (context->noMatchAction) {
      case NoMatchAction::Ignore:
        vlog::info("No windowInfo provided, ignoring window {}", Hwnd(current.hwnd));
        return true;
      case NoMatchAction::MoveToCenter:
        vlog::info("No windowInfo provided, moving window {} to center", Hwnd(current.hwnd));
        return PlaceWindowAtMonitorCenter();
      default:
        vlog::warn("No windowInfo provided, unknown NoMatchAction for window {}", Hwnd(current.hwnd));
        return false;
    }
  }
  const DesktopLayout& storedLayout = context->storedLayout;
  const DesktopLayout& currentLayout = context->currentLayout;
  const MonitorInfo storedMonitor = WindowsStateRestorer::MonitorAt(storedLayout, stored->monitorIndex);
  const std::int32_t currentIndex = ValidIndex(storedLayout, stored->monitorIndex)
                                        ? WindowsStateRestorer::FindMonitorIndexByDeviceId(currentLayout, storedMonitor.deviceID)
                                        : -1;
  if (currentIndex < 0) {
    vlog::error("Could not find monitor with deviceID {}. Cannot restore window {}", storedMonitor.deviceID,
                  Hwnd(current.hwnd));
    return false;
  }
  const MonitorInfo& currentMonitor = currentLayout.monitorInfos[static_cast<std::size_t>(currentIndex)];
  const LONG dx = currentMonitor.monitorRect.left - storedMonitor.monitorRect.left;
  const LONG dy = currentMonitor.monitorRect.top - storedMonitor.monitorRect.top;

  WINDOWPLACEMENT placement = stored->placement;
  placement.length = sizeof(WINDOWPLACEMENT);
  placement.rcNormalPosition = Shifted(placement.rcNormalPosition, dx, dy);
  placement.showCmd = context->minimizeAll ? static_cast<UINT>(SW_MINIMIZE) : stored->placement.showCmd;
  placement.flags = AppliedFlags(placement.flags, *context);
  const RECT target = Shifted(stored->position, dx, dy);
  vlog::info("RestoreWindow: hwnd {} stored monitor {} -> current monitor {} {}, target position {}",
               Hwnd(current.hwnd), storedMonitor.deviceID, currentMonitor.deviceID, Rect(currentMonitor.monitorRect),
               Rect(target));

  const bool hasArea = target.right != target.left || target.bottom != target.top;
  if (hasArea && std::none_of(currentLayout.monitorInfos.begin(), currentLayout.monitorInfos.end(),
                              [&](const MonitorInfo& m) { return Intersects(target, m.monitorRect); })) {
    vlog::warn("RestoreWindow: targetPosition {} is off every monitor for hwnd {}. Falling back to center placement.",
                 Rect(target), Hwnd(current.hwnd));
    return PlaceWindowAtMonitorCenter();
  }
  const bool minimized = IsMinimizedShowCmd(placement.showCmd);
  return WindowsStateRestorer::RestoreWindowPlacement(current.hwnd, placement,
                                                      minimized ? placement.rcNormalPosition : target, offset, !minimized);
}

bool RestoreTask::PlaceWindowAtMonitorCenter() const {
  UINT showCmd = SW_SHOWNORMAL;
  bool minimized = false;
  if (context->minimizeAll) {
    showCmd = SW_MINIMIZE;
    minimized = true;
  } else if (IsMinimizedShowCmd(current.placement.showCmd)) {
    showCmd = current.placement.showCmd;
    minimized = true;
  }
  const RECT& basis = minimized ? current.placement.rcNormalPosition : current.position;
  const LONG width = basis.right - basis.left, height = basis.bottom - basis.top;
  if (!ValidIndex(context->currentLayout, context->vdMonitorIndex)) {
    vlog::error("PlaceWindowAtMonitorCenter: no virtual monitor at index {} for hwnd {}", context->vdMonitorIndex,
                  Hwnd(current.hwnd));
    return false;
  }
  const RECT& m = context->currentLayout.monitorInfos[static_cast<std::size_t>(context->vdMonitorIndex)].monitorRect;
  const LONG left = m.left + ((m.right - m.left) - width) / 2;
  const LONG top = m.top + ((m.bottom - m.top) - height) / 2;
  const RECT centred{left, top, left + width, top + height};
  WINDOWPLACEMENT placement = current.placement;
  placement.length = sizeof(WINDOWPLACEMENT);
  placement.showCmd = showCmd;
  placement.rcNormalPosition = centred;
  placement.flags = AppliedFlags(placement.flags, *context);
  return WindowsStateRestorer::RestoreWindowPlacement(current.hwnd, placement, centred, offset, !minimized);
}

bool WindowsStateRestorer::RestoreWindowPlacement(HWND hwnd, const WINDOWPLACEMENT& placement, RECT target,
                                                  std::int32_t offset, bool setPosition) {
  target = RECT{target.left + offset, target.top + offset, target.right + offset, target.bottom + offset};
  // Windows that resize themselves while being moved (DPI changes between monitors) settle on the
  // second application.
  for (int application = 0; application < 2; ++application) {
    vlog::info("SetWindowPlacement for hwnd {}, target rect: {}", Hwnd(hwnd), Rect(target));
    if (!SetWindowPlacement(hwnd, &placement)) {
      vlog::error("SetWindowPlacement failed, Error Code: {}", FormatNativeError(GetLastError()));
      return false;
    }
    WaitForWindow(hwnd);
    if (setPosition) {
      vlog::info("SetWindowPos for hwnd {} to position: {}", Hwnd(hwnd), Rect(target));
      if (!SetWindowPos(hwnd, nullptr, target.left, target.top, target.right - target.left, target.bottom - target.top,
                        SWP_NOZORDER | SWP_NOACTIVATE)) {
        vlog::error("SetWindowPos failed, Error Code: {}", FormatNativeError(GetLastError()));
        return false;
      }
      WaitForWindow(hwnd);
    }
  }
  WINDOWPLACEMENT now{};
  now.length = sizeof now;
  if (!GetWindowPlacement(hwnd, &now)) {
    vlog::warn("GetWindowPlacement failed after SetWindowPlacement for hwnd {}", Hwnd(hwnd));
    return true;
  }
  const RECT& actual = now.rcNormalPosition;
  if (SameRect(actual, target)) return true;
  const bool withinTolerance =
      std::abs(actual.left - target.left) <= kPlacementTolerancePx && std::abs(actual.top - target.top) <= kPlacementTolerancePx &&
      std::abs(actual.right - target.right) <= kPlacementTolerancePx &&
      std::abs(actual.bottom - target.bottom) <= kPlacementTolerancePx;
  if (!withinTolerance) {
    vlog::info("Window placement not yet matched. Window: {}, Current: {}, Target: {}", Hwnd(hwnd), Rect(actual),
                 Rect(target));
    return true;
  }
  HMONITOR monitor = MonitorFromRect(&actual, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!monitor || !GetMonitorInfoA(monitor, &info)) return true;
  const RECT& work = info.rcWork;
  if (actual.left >= work.left && actual.top >= work.top && actual.right <= work.right && actual.bottom <= work.bottom)
    vlog::info("Window {} accepted within tolerance (fully inside monitor)", Hwnd(hwnd));
  else
    vlog::info("Window {} within tolerance but not fully inside the monitor's work area", Hwnd(hwnd));
  return true;
}

// --- Session start -------------------------------------------------------------------------------

bool WindowsStateRestorer::RestoreVirelithLayout(WindowManagerComponent* manager, bool logNearestMatch) {
  vlog::info("RestoreVirelithLayout");
  DesktopLayout stored;
  if (!LoadVirelithLayoutFromJsonFile(stored)) {
    vlog::warn("Failed to load Virelith layout from JSON file");
    return RestoreInitialVirelithLayout(manager);
  }
  RestoreContext context;
  context.currentLayout = GetCurrentLayout(true, manager);
  if (context.currentLayout.windowInfos.empty()) {
    vlog::warn("No windows to restore in the current layout");
    return true;
  }
  context.vdMonitorIndex = VirtualMonitorIndex(context.currentLayout);
  if (context.vdMonitorIndex < 0) {
    vlog::error("No Virelith monitor found in the current layout");
    return false;
  }
  context.storedLayout = std::move(stored);
  context.minimizeAll = false;
  context.clearRestoreToMaximized = true;
  context.noMatchAction = NoMatchAction::MoveToCenter;
  context.logNearestMatch = logNearestMatch;
  if (!RestoreWindowsByNearestMatch(context)) {
    vlog::error("Failed to restore windows by nearest match");
    return false;
  }
  return true;
}

bool WindowsStateRestorer::RestoreInitialVirelithLayout(WindowManagerComponent* manager) {
  vlog::info("RestoreInitialVirelithLayout");
  RestoreContext context;
  context.currentLayout = GetCurrentLayout(true, manager);
  context.vdMonitorIndex = VirtualMonitorIndex(context.currentLayout);
  if (context.vdMonitorIndex < 0) {
    vlog::error("No Virelith monitor found in the current layout");
    return false;
  }
  context.clearRestoreToMaximized = true;
  RestoreWindowsByMovingToCenter(context);
  vlog::info("Spreading windows on canvas");
  if (manager) manager->SpreadWindows(false);
  return true;
}

// --- Verification --------------------------------------------------------------------------------

bool WindowsStateRestorer::VerifyVirelithLayout() {
  vlog::info("VerifyVirelithLayout");
  DesktopLayout stored;
  if (!LoadVirelithLayoutFromJsonFile(stored)) {
    vlog::warn("Failed to load Virelith layout from JSON file");
    stored = DesktopLayout{};
  }
  DesktopLayout current = GetCurrentLayout(true, nullptr);
  if (current.windowInfos.empty()) vlog::warn("No windows found in the current layout. Nothing to compare.");
  const std::int32_t vd = VirtualMonitorIndex(current);
  if (vd < 0) {
    vlog::error("No Virelith monitor found in the current layout");
    return false;
  }
  bool result = true;
  CompareLayouts(stored, current, vd, [&](const ComparisonResult& r) {
    if (r.flags != 0) result = false;
    LogComparisonResult(r);
  });
  return result;
}

bool WindowsStateRestorer::CompareLayouts(DesktopLayout stored, DesktopLayout current, std::int32_t monitorIndex,
                                          const ComparisonHandler& handler) {
  if (!handler) {
    vlog::error("resultHandler is nullptr");
    return false;
  }
  NearestMatchResult matches = ComputeNearestMatches(current, stored, monitorIndex);
  std::unordered_map<std::uintptr_t, std::uintptr_t> chosen;  // current handle → stored handle
  for (const auto& [key, currents] : matches.matches)
    for (const auto& c : currents) chosen.emplace(reinterpret_cast<std::uintptr_t>(c.hwnd), key);
  for (const auto& w : current.windowInfos) {
    ComparisonResult record;
    record.currentWindow = w;
    record.currentMonitor = MonitorAt(current, w.monitorIndex);
    auto key = chosen.find(reinterpret_cast<std::uintptr_t>(w.hwnd));
    const WindowInfo* storedWindow = nullptr;
    if (key != chosen.end()) {
      for (const auto& s : stored.windowInfos)
        if (reinterpret_cast<std::uintptr_t>(s.hwnd) == key->second) {
          storedWindow = &s;
          break;
        }
    }
    if (!storedWindow) {
      record.flags |= NoStoredWindow;
      handler(record);
      continue;
    }
    record.storedWindow = *storedWindow;
    record.storedMonitor = MonitorAt(stored, storedWindow->monitorIndex);
    // A monitor index that names no monitor of its snapshot cannot be the same monitor.
    if (!ValidIndex(stored, storedWindow->monitorIndex) || !ValidIndex(current, w.monitorIndex)) {
      record.flags |= MonitorChanged;
      handler(record);
      continue;
    }
    CompareWindowPlacement(record, handler);
  }
  return true;
}

void WindowsStateRestorer::CompareWindowPlacement(ComparisonResult& r, const ComparisonHandler& handler) {
  const MonitorInfo& sm = r.storedMonitor;
  const MonitorInfo& cm = r.currentMonitor;
  const WINDOWPLACEMENT& sp = r.storedWindow.placement;
  const WINDOWPLACEMENT& cp = r.currentWindow.placement;
  if (sm.deviceID != cm.deviceID) {
    r.flags |= MonitorChanged;
  } else if (!SameRect(sm.monitorRect, cm.monitorRect) || sm.dpiX != cm.dpiX || sm.dpiY != cm.dpiY ||
             sm.scaleFactor != cm.scaleFactor) {
    r.flags |= MonitorPropertyChanged;
  } else if (sp.showCmd != cp.showCmd) {
    r.flags |= ShowCmdDiffers;
  } else {
    if (sp.showCmd == static_cast<UINT>(SW_SHOWMINIMIZED)) {
      if (!SameRect(r.storedWindow.position, r.currentWindow.position)) r.flags |= PositionDiffers;
    } else {
      r.storedPosition = Relative(r.storedWindow.position, sm);
      r.currentPosition = Relative(r.currentWindow.position, cm);
      if (!SameRect(r.storedPosition, r.currentPosition)) r.flags |= PositionDiffers;
    }
    if (sp.flags != cp.flags) r.flags |= PlacementFlagsDiffer;
    r.storedNormalPosition = Relative(sp.rcNormalPosition, sm);
    r.currentNormalPosition = Relative(cp.rcNormalPosition, cm);
    if (!SameRect(r.storedNormalPosition, r.currentNormalPosition)) r.flags |= PlacementPositionDiffers;
    if (!SamePoint(sp.ptMaxPosition, cp.ptMaxPosition)) r.flags |= PlacementMaxPositionDiffers;
    if (!SamePoint(sp.ptMinPosition, cp.ptMinPosition)) r.flags |= PlacementMinPositionDiffers;
  }
  handler(r);
}

void WindowsStateRestorer::LogComparisonResult(const ComparisonResult& r) {
  if (r.flags == 0) return;
  const WINDOWPLACEMENT& sp = r.storedWindow.placement;
  const WINDOWPLACEMENT& cp = r.currentWindow.placement;
  vlog::info("Window HWND: {}", Hwnd(r.currentWindow.hwnd));
  vlog::info("Process: \"{}\" Title: \"{}\"", WideToUtf8(r.currentWindow.processName), Logged(r.currentWindow.title));
  vlog::info("Result Flags: {}", r.flags);
  if (r.flags & NoStoredWindow) vlog::info("- No stored window");
  if (r.flags & MonitorChanged)
    vlog::info("- Monitor changed (window isn't in same monitor). was: {} now: {}", r.storedMonitor.deviceID,
                 r.currentMonitor.deviceID);
  if (r.flags & MonitorPropertyChanged)
    vlog::info("- Monitor property changed (window is in same monitor. But one of the monitor's properties changed)");
  if (r.flags & ShowCmdDiffers) vlog::info("- ShowCmd differs. was: {} now: {}", sp.showCmd, cp.showCmd);
  if (r.flags & PositionDiffers) {
    const bool absolute = sp.showCmd == static_cast<UINT>(SW_SHOWMINIMIZED);
    vlog::info("- Position differs. was: {} now: {}",
                 RectToLogString(absolute ? r.storedWindow.position : r.storedPosition),
                 RectToLogString(absolute ? r.currentWindow.position : r.currentPosition));
  }
  if (r.flags & PlacementFlagsDiffer) vlog::info("- Placement flags differ. was: {} now: {}", sp.flags, cp.flags);
  if (r.flags & PlacementPositionDiffers)
    vlog::info("- Placement position differs. was: {} now: {}", RectToLogString(r.storedNormalPosition),
                 RectToLogString(r.currentNormalPosition));
  if (r.flags & PlacementMinPositionDiffers)
    vlog::info("- Placement min position differs. was: {} now: {}", PointToLogString(sp.ptMinPosition),
                 PointToLogString(cp.ptMinPosition));
  if (r.flags & PlacementMaxPositionDiffers)
    vlog::info("- Placement max position differs. was: {} now: {}", PointToLogString(sp.ptMaxPosition),
                 PointToLogString(cp.ptMaxPosition));
}

// --- External helper -----------------------------------------------------------------------------

bool WindowsStateRestorer::RunWindowRestore(bool save, const std::u16string& productPath, const std::u16string& jsonPath,
                                            const std::u16string& logPath) {
  const char* verb = save ? "save" : "restore";
  vlog::info("WindowRestore: {}", verb);
  std::u16string exe = productPath;
  if (!exe.empty()) {
    vlog::debug("Using provided Virelith executable path: {}", Logged(exe));
  } else {
    auto found = FindProductExecutablePath();
    if (!found || found->empty()) {
      vlog::error("Virelith executable path not found");
      return false;
    }
    exe = *found;
    vlog::info("Auto-detected Virelith executable path: {}", Logged(exe));
  }
  const std::size_t slash = exe.find_last_of(u"\\/");
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : exe.substr(0, slash);
  std::u16string stem = slash == std::u16string::npos ? exe : exe.substr(slash + 1);
  if (auto dot = stem.find_last_of(u'.'); dot != std::u16string::npos && dot > 0) stem.resize(dot);
  const std::u16string helper =
      JoinPath(JoinPath(JoinPath(folder, stem + u"_Data"), u"StreamingAssets"), u"WindowRestore.exe");
  const DWORD attributes = GetFileAttributesW(helper.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    vlog::error("WindowRestore path does not exist: {}", Logged(helper));
    return false;
  }
  vlog::debug("WindowRestore log path: {}, restore path json: {}", Logged(logPath), Logged(jsonPath));
  const std::vector<std::string> args{verb, WideToUtf8(jsonPath), "--log-file", "--log-file-name", WideToUtf8(logPath)};
  return RunProcessWithTimeout(WideToUtf8(helper), args);
}

}  // namespace paneforge
