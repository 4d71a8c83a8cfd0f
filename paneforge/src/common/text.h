// Texts the engine computes for its logs and its title matching (the conversions and error texts
// every deliverable shares are in virelith/support/text.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "w32/types.h"

namespace paneforge {

// "RECT([left,top]x[right,bottom])", the form the window and capture logs use.
std::string RectText(const w32::RECT& r);

// Longest run of consecutive UTF-16 units common to both (case-sensitive).
std::int32_t LongestCommonSubstringLength(std::u16string_view a, std::u16string_view b);

// One text prepared for many longest-common-substring queries: a suffix automaton of the text
// read backwards, with a dense transition table, so a query costs time linear in the other text
// instead of the product of both lengths. Answers equal the function above (which a text too
// varied for the table falls back to).
class SubstringIndex {
 public:
  // The index of the empty text.
  SubstringIndex() = default;
  explicit SubstringIndex(std::u16string_view text);
  // Prepares the index for `text` in the storage of the last one, so one index reused for many
  // texts allocates only while its texts grow.
  void Assign(std::u16string_view text);
  std::int32_t LongestCommonSubstringLength(std::u16string_view other) const;
  // Whether the text and `other` share a run of at least `length` units, i.e.
  // LongestCommonSubstringLength(other) >= length. Each window of `length` units of `other` is read
  // from its end backwards until the read leaves the text, and the next window starts past the
  // unit that failed, so a long bound reads only a few units of each window.
  bool SharesRunOf(std::u16string_view other, std::int32_t length) const;

 private:
  // The unit's column: 2 + its rank among the text's distinct units; 0 for a unit the text lacks.
  std::int32_t ClassOf(char16_t unit) const {
    if (unit < 128) return ascii_[unit];
    return RareClassOf(unit);
  }
  std::int32_t RareClassOf(char16_t unit) const;
  template <class Cell>
  void Build(std::vector<Cell>& rows);
  template <class Cell>
  std::int32_t LongestRun(const Cell* rows, std::u16string_view other) const;
  template <class Cell>
  bool HoldsWindowOf(const Cell* rows, std::u16string_view other, std::size_t want) const;

  std::u16string text_;
  bool dense_ = false;
  bool narrow_ = false;  // the rows are in narrowRows_
  std::int32_t columns_ = 2;
  std::uint16_t ascii_[128] = {};
  std::vector<char16_t> units_;  // the text's distinct units, sorted
  // One row per state: [0] its length, [1] the row of its suffix link, then the row each unit
  // leads to (0 for none). Rows are named by their offset, so a step is one load; 16 bits a cell
  // where every offset fits them.
  std::vector<std::int32_t> rows_;
  std::vector<std::uint16_t> narrowRows_;
};

// Raw-input mouse button flags as "Left Button Down, Mouse Wheel".
std::string MouseFlagsToString(std::uint32_t flags);

}  // namespace paneforge
