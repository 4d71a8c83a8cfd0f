// The records that cross the C boundary keep their byte layout.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "paneforge/paneforge.h"

namespace {

// The header checks every offset at compile time; what it cannot check is
// that the engine's defaults leave the padding zero.
TEST(EngineAbi, DefaultsLeaveThePaddingZero) {
  PaneforgeParams p = PaneforgeParamsDefaults();
  // Padding is zero, so a block compares bytewise.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
  for (std::size_t off : {2u, 3u, 4u, 5u, 6u, 7u, 22u, 31u, 44u, 45u, 46u, 47u, 67u, 71u, 84u, 87u})
    EXPECT_EQ(bytes[off], 0) << off;
}

TEST(EngineAbi, MessageIsSixteenLittleEndianBytes) {
  EXPECT_EQ(sizeof(Message), 16u);
  Message m{PF_MSG_DESKTOP_ADDED, 12, 0xA0B2C};
  unsigned char bytes[16];
  std::memcpy(bytes, &m, sizeof bytes);
  const unsigned char expected[16] = {0x1B, 0, 0, 0, 0x0C, 0, 0, 0, 0x2C, 0x0B, 0x0A, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

}  // namespace
