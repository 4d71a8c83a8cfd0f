#include <gtest/gtest.h>

#include "w32/ctl/inject.h"
#include "w32/ctl/input.h"
#include "w32/errors.h"
#include "w32/input.h"
#include "w32/window.h"
#include "testsupport/sim_root.h"

using namespace w32;

namespace {

INPUT Key(WORD vk, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = flags;
  return in;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::input::ClearJournal();
    ctl::Inject::clear();
  }
};

}  // namespace

TEST_F(InputTest, SendInputRecordsEveryEventInOrder) {
  INPUT events[2] = {Key(0x41, 0), Key(0x41, KEYEVENTF_KEYUP)};
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 2u);
  const auto journal = ctl::input::InjectedInputs();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].input.ki.wVk, 0x41);
  EXPECT_EQ(journal[0].input.ki.dwFlags, 0u);
  EXPECT_EQ(journal[1].input.ki.dwFlags, KEYEVENTF_KEYUP);
  EXPECT_EQ(journal[1].call, 1u);
  EXPECT_EQ(ctl::input::SendInputCalls(), 1u);
}

TEST_F(InputTest, WrongSizeOrTypeIsRefused) {
  INPUT e = Key(0x41, 0);
  SetLastError(0);
  EXPECT_EQ(SendInput(1, &e, sizeof(INPUT) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  e.type = 7;
  EXPECT_EQ(SendInput(1, &e, sizeof(INPUT)), 0u);
  EXPECT_TRUE(ctl::input::InjectedInputs().empty());
}

TEST_F(InputTest, ShortInsertAndInjectedFailure) {
  INPUT events[2] = {Key(0x41, 0), Key(0x41, KEYEVENTF_KEYUP)};
  ctl::input::ShortInsertNext(1, ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 1u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 2u);  // only the next call was short

  ctl::Inject::arm({.call = "SendInput", .code = ERROR_ACCESS_DENIED});
  EXPECT_EQ(SendInput(2, events, sizeof(INPUT)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ctl::input::InjectedInputs().size(), 3u);
}

TEST_F(InputTest, MouseEventIsRecordedBesideSendInputWithTheCursor) {
  testsupport::ScopedSimRoot root;
  ASSERT_TRUE(SetCursorPos(40, 50));
  mouse_event(MOUSEEVENTF_MOVE, 0, 0, 0, 0);
  ASSERT_TRUE(SetCursorPos(7, 8));
  mouse_event(MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP, 0, 0, 0, 0x11111);
  auto events = ctl::input::MouseEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].flags, MOUSEEVENTF_MOVE);
  EXPECT_EQ(events[0].cursor, (POINT{40, 50}));
  EXPECT_EQ(events[1].flags, MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(events[1].extraInfo, 0x11111u);
  EXPECT_EQ(events[1].cursor, (POINT{7, 8}));
  EXPECT_TRUE(ctl::input::InjectedInputs().empty());  // a journal of its own
  ctl::input::ClearJournal();
  EXPECT_TRUE(ctl::input::MouseEvents().empty());
}
