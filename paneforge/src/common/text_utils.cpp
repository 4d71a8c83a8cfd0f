// Texts the engine computes: rectangle and mouse-flag texts for its logs, the longest common run of
// two titles.
#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"

using namespace w32;

namespace paneforge {

std::string RectText(const RECT& r) {
  return fmt::format("RECT([{},{}]x[{},{}])", r.left, r.top, r.right, r.bottom);
}

std::int32_t LongestCommonSubstringLength(std::u16string_view a, std::u16string_view b) {
  if (a.empty() || b.empty()) return 0;
  // One row of the table at a time: cell (i, k) needs only cell (i-1, k-1).
  std::vector<std::int32_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  std::int32_t best = 0;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t k = 1; k <= b.size(); ++k) {
      cur[k] = a[i - 1] == b[k - 1] ? prev[k - 1] + 1 : 0;
      if (cur[k] > best) best = cur[k];
    }
    std::swap(prev, cur);
  }
  return best;
}

namespace {
// Beyond this many table cells (64 MiB of them) a text is answered by the plain table.
constexpr std::size_t kMaxDenseCells = std::size_t{1} << 24;
}  // namespace

SubstringIndex::SubstringIndex(std::u16string_view text) { Assign(text); }

void SubstringIndex::Assign(std::u16string_view text) {
  text_.assign(text);
  dense_ = false;
  std::fill(std::begin(ascii_), std::end(ascii_), std::uint16_t{0});
  // ASCII units by a table, so only the rarer ones are sorted; the others go in front of them.
  bool seen[128] = {};
  units_.clear();
  for (char16_t unit : text) {
    if (unit < 128) {
      seen[unit] = true;
    } else {
      units_.push_back(unit);
    }
  }
  std::sort(units_.begin(), units_.end());
  units_.erase(std::unique(units_.begin(), units_.end()), units_.end());
  const auto asciiCount = static_cast<std::size_t>(std::count(std::begin(seen), std::end(seen), true));
  units_.insert(units_.begin(), asciiCount, char16_t{0});
  std::size_t rank = 0;
  for (char16_t unit = 0; unit < 128; ++unit)
    if (seen[unit]) {
      units_[rank] = unit;
      ascii_[unit] = static_cast<std::uint16_t>(rank + 2);
      ++rank;
    }
  columns_ = static_cast<std::int32_t>(units_.size()) + 2;
  const std::size_t maxStates = 2 * text.size() + 1;
  if (maxStates * static_cast<std::size_t>(columns_) > kMaxDenseCells) {
    rows_.clear();
    return;
  }
  dense_ = true;
  // Offsets that fit 16 bits halve the table, so a title's table stays in the nearest cache.
  narrow_ = maxStates * static_cast<std::size_t>(columns_) <= std::size_t{1} << 16;
  if (narrow_) {
    Build(narrowRows_);
    rows_.clear();
  } else {
    Build(rows_);
    narrowRows_.clear();
  }
}

template <class Cell>
void SubstringIndex::Build(std::vector<Cell>& rows) {
  const std::u16string_view text = text_;
  const std::size_t maxStates = 2 * text.size() + 1;
  // Room for the most states a text can take, filled in a few steps as rows are used (a text
  // takes about one and a half states a unit).
  const auto rowCells = static_cast<std::size_t>(columns_);
  rows.reserve(maxStates * rowCells);
  rows.assign(std::min(maxStates, text.size() * 3 / 2 + 2) * rowCells, Cell{0});
  std::size_t used = 0;
  auto addRow = [&](std::size_t length, std::size_t link) {
    const std::size_t row = used;
    used += rowCells;
    if (used > rows.size()) rows.resize(std::min(maxStates * rowCells, std::max(used, rows.size() * 2)), Cell{0});
    rows[row] = static_cast<Cell>(length);
    rows[row + 1] = static_cast<Cell>(link);
    return row;
  };
  addRow(0, 0);
  std::size_t last = 0;
  // The text read backwards: a window of another text is then read from its end, and a read that
  // leaves the automaton tells how far the window may shift. A step to the first row (the empty
  // suffix) is never taken, so 0 names no step; the walks up the suffix links stop at that row.
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const auto c = static_cast<std::size_t>(ClassOf(*it));
    const std::size_t cur = addRow(static_cast<std::size_t>(rows[last]) + 1, 0);
    std::size_t p = last;
    bool pastFirst = false;
    for (;;) {
      if (rows[p + c] != 0) break;
      rows[p + c] = static_cast<Cell>(cur);
      if (p == 0) {
        pastFirst = true;
        break;
      }
      p = rows[p + 1];
    }
    if (!pastFirst) {
      const std::size_t q = rows[p + c];
      if (static_cast<std::size_t>(rows[p]) + 1 == static_cast<std::size_t>(rows[q])) {
        rows[cur + 1] = static_cast<Cell>(q);
      } else {
        const std::size_t clone = addRow(static_cast<std::size_t>(rows[p]) + 1, rows[q + 1]);
        std::copy(rows.begin() + static_cast<std::ptrdiff_t>(q + 2), rows.begin() + static_cast<std::ptrdiff_t>(q + rowCells),
                  rows.begin() + static_cast<std::ptrdiff_t>(clone + 2));
        for (;;) {
          if (static_cast<std::size_t>(rows[p + c]) != q) break;
          rows[p + c] = static_cast<Cell>(clone);
          if (p == 0) break;
          p = rows[p + 1];
        }
        rows[q + 1] = static_cast<Cell>(clone);
        rows[cur + 1] = static_cast<Cell>(clone);
      }
    }
    last = cur;
  }
  rows.resize(used);
}

std::int32_t SubstringIndex::RareClassOf(char16_t unit) const {
  auto it = std::lower_bound(units_.begin(), units_.end(), unit);
  return it != units_.end() && *it == unit ? static_cast<std::int32_t>(it - units_.begin()) + 2 : 0;
}

template <class Cell>
std::int32_t SubstringIndex::LongestRun(const Cell* rows, std::u16string_view other) const {
  std::size_t row = 0;
  std::int32_t length = 0, best = 0;
  // Backwards, as the automaton is of the text backwards: the longest common run is the same.
  for (auto it = other.rbegin(); it != other.rend(); ++it) {
    const auto c = static_cast<std::size_t>(ClassOf(*it));
    if (c == 0) {
      // A unit the text lacks: no state goes on with it.
      row = 0;
      length = 0;
      continue;
    }
    std::size_t to = rows[row + c];
    while (to == 0 && row != 0) {
      row = rows[row + 1];
      length = static_cast<std::int32_t>(rows[row]);
      to = rows[row + c];
    }
    if (to == 0) {
      // Not even the empty suffix goes on: the next run starts after this unit.
      length = 0;
      continue;
    }
    row = to;
    if (++length > best) best = length;
  }
  return best;
}

std::int32_t SubstringIndex::LongestCommonSubstringLength(std::u16string_view other) const {
  if (!dense_) return paneforge::LongestCommonSubstringLength(text_, other);
  return narrow_ ? LongestRun(narrowRows_.data(), other) : LongestRun(rows_.data(), other);
}

template <class Cell>
bool SubstringIndex::HoldsWindowOf(const Cell* rows, std::u16string_view other, std::size_t want) const {
  const char16_t* units = other.data();
  // The window [start, start + want). Reading it backwards, the units read so far are a run of the
  // text; when the next one leaves the automaton after `read` units, no window that holds that
  // unit and the run after it can be common, which is every window starting up to the failed unit.
  for (std::size_t start = 0; start + want <= other.size();) {
    const char16_t* end = units + start + want;
    std::size_t row = 0;
    std::size_t read = 0;
    while (read < want) {
      const auto c = static_cast<std::size_t>(ClassOf(end[-1 - static_cast<std::ptrdiff_t>(read)]));
      const std::size_t to = c == 0 ? 0 : rows[row + c];
      if (to == 0) break;
      row = to;
      ++read;
    }
    if (read == want) return true;
    start += want - read;
  }
  return false;
}

bool SubstringIndex::SharesRunOf(std::u16string_view other, std::int32_t length) const {
  if (length <= 0) return true;
  const auto want = static_cast<std::size_t>(length);
  if (want > text_.size() || want > other.size()) return false;
  if (!dense_) return paneforge::LongestCommonSubstringLength(text_, other) >= length;
  return narrow_ ? HoldsWindowOf(narrowRows_.data(), other, want) : HoldsWindowOf(rows_.data(), other, want);
}

std::string MouseFlagsToString(std::uint32_t flags) {
  static constexpr const char* kNames[] = {
      "Left Button Down, ",   "Left Button Up, ",   "Right Button Down, ", "Right Button Up, ",
      "Middle Button Down, ", "Middle Button Up, ", "Button 4 Down, ",     "Button 4 Up, ",
      "Button 5 Down, ",      "Button 5 Up, ",      "Mouse Wheel, ",       "Horizontal Mouse Wheel, "};
  std::string out;
  for (std::size_t bit = 0; bit < std::size(kNames); ++bit)
    if (flags & (1u << bit)) out += kNames[bit];
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

}  // namespace paneforge
