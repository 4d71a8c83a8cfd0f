// Any bytes on standard input run the slideshow cycle without fault and each line read comes back
// as one times row; any stem gives an image_list row that reads back to the stem and the index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "still_card.h"

namespace {

// The row's reader: the quoted stem with backslash escapes, a comma, the index, CR LF.
bool ReadRow(const std::string& row, std::string* stem, std::size_t* index) {
  if (row.size() < 5 || row[0] != '"' || row.compare(row.size() - 2, 2, "\r\n") != 0) return false;
  std::size_t i = 1;
  stem->clear();
  for (; i < row.size() && row[i] != '"'; ++i) {
    if (row[i] == '\\') ++i;
    if (i >= row.size()) return false;
    *stem += row[i];
  }
  if (i + 1 >= row.size() || row[i + 1] != ',') return false;
  *index = std::stoul(row.substr(i + 2, row.size() - 2 - (i + 2)));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = 1 + data[0] % 4;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Esc comes on the image whose index equals the last byte's low bits, after a few rounds.
  std::size_t shown = 0;
  const std::size_t escAt = 3 + (data[size - 1] & 7);
  std::istringstream in(input);
  std::ostringstream times;
  std::size_t expected = 0;
  StillCard::RunSlideshowLoop(
      in, count,
      [&](std::size_t j) {
        if (j != shown++ % count) std::abort();
        return shown <= escAt;
      },
      &times);
  std::istringstream rows(times.str());
  std::string row;
  while (std::getline(rows, row)) {
    if (row.empty() || row.back() != '\r') std::abort();
    const std::string tail = "," + std::to_string(expected % count) + "\r";
    if (row.size() < tail.size() || row.compare(row.size() - tail.size(), tail.size(), tail) != 0) std::abort();
    ++expected;
  }

  // A stem is a file name: no line feed.
  std::string stem;
  for (char c : input)
    if (c != '\n') stem += c;
  const std::size_t index = data[0];
  std::string back;
  std::size_t backIndex = 0;
  if (!ReadRow(StillCard::ImageListRow(stem, index), &back, &backIndex) || back != stem || backIndex != index)
    std::abort();
  return 0;
}
