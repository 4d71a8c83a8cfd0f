// testsupport::LogCapture on the perception library's logger, for tests that link perception_core.
//
//   testsupport::PerceptionLogCapture log;        // lines "[info] text", "[warning] text", …
//   testsupport::PerceptionLogCapture named{testsupport::PerceptionLogCapture::kWithFunction};
//   ... run the code ...
//   EXPECT_TRUE(log.contains("[info] ===> Perception manager is starting"));
//
// The perception logger's sink list never changes, so the capture takes its client-callback place
// (as native_register_log_callbacks does); a callback the client registers later replaces it until
// the next capture starts.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "logger/logger.h"
#include "testsupport/log_capture.h"

namespace testsupport {

class PerceptionLogCapture : public LogCapture {
 public:
  static constexpr const char* kPattern = "[%l] %v";
  static constexpr const char* kWithFunction = "[%l] [%!] %v";
  enum class Replays { kKept, kSkipped };  // the records a backtrace dump replays

  explicit PerceptionLogCapture(std::string pattern = kPattern, Replays replays = Replays::kKept)
      : LogCapture(Place(), std::move(pattern)) {
    if (replays == Replays::kSkipped) skipBacktraceReplays();
  }

  static SinkPlace Place() {
    return {"perception", [](std::shared_ptr<spdlog::sinks::sink> sink) {
              Ombrivance::Logger::GetInstance().AddOrReplaceSink(Ombrivance::LogSinkKind::kCallback, std::move(sink));
            }};
  }
};

}  // namespace testsupport
