// Tests that check which function wrote a line read the perception log as
// "[level] [function] message", without the records a backtrace dump replays.
#pragma once

#include <gtest/gtest.h>

#include "testsupport/perception_log_capture.h"

namespace perception_test {

class LoggedTest : public ::testing::Test {
 protected:
  using Capture = testsupport::PerceptionLogCapture;
  Capture log_{Capture::kWithFunction, Capture::Replays::kSkipped};
};

}  // namespace perception_test
