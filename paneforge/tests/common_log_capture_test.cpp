#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "testsupport/log_capture.h"

namespace {

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& name) {
  spdlog::drop(name);
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::register_logger(logger);
  return logger;
}

TEST(LogCapture, RecordsExactLinesOfANamedLogger) {
  auto logger = MakeLogger("CAP");
  logger->set_level(spdlog::level::debug);
  testsupport::LogCapture logs("CAP");
  logger->info("Log initialized");
  logger->error("setting log level to {}", 1);
  logger->debug("TIMER[{}] => {} [us]", "X", 12);
  logger->trace("below the level");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[CAP] [info] Log initialized",
                                                    "[CAP] [error] setting log level to 1",
                                                    "[CAP] [debug] TIMER[X] => 12 [us]"}));
  EXPECT_TRUE(logs.contains("[CAP] [info] Log initialized"));
  EXPECT_FALSE(logs.contains("[CAP] [info] Log"));
  EXPECT_TRUE(logs.containsSubstring("TIMER[X]"));
  EXPECT_EQ(logs.indexOf("[CAP] [debug] TIMER[X] => 12 [us]"), 2u);
  EXPECT_TRUE(logs.containsInOrder({"[CAP] [info] Log initialized", "[CAP] [debug] TIMER[X] => 12 [us]"}));
  EXPECT_FALSE(logs.containsInOrder({"[CAP] [debug] TIMER[X] => 12 [us]", "[CAP] [info] Log initialized"}));
  logs.clear();
  EXPECT_EQ(logs.size(), 0u);
  spdlog::drop("CAP");
}

TEST(LogCapture, DefaultLoggerPatternLevelAndDetach) {
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("DEF", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
  {
    testsupport::LogCapture logs(std::string(), "%l|%v", spdlog::level::trace);
    spdlog::debug("a {}", 1);
    spdlog::warn("b");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"debug|a 1", "warning|b"}));
    EXPECT_EQ(logs.count("warning|b"), 1u);
  }
  EXPECT_EQ(logger->level(), spdlog::level::info);  // restored
  {
    testsupport::LogCapture later(std::string(), "%v");
    spdlog::warn("c");
    EXPECT_EQ(later.lines(), (std::vector<std::string>{"c"}));  // the first capture is gone
    EXPECT_EQ(logger->sinks().size(), 2u);                      // captures share one added sink
  }
  spdlog::set_default_logger(previous);
}

TEST(LogCapture, CapturesMayEndWhileAnotherThreadLogs) {
  auto logger = MakeLogger("BUSY");
  { testsupport::LogCapture first("BUSY"); }  // the one change to the sink list, before the writer
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) logger->info("tick");
  });
  for (int i = 0; i < 200; ++i) {
    testsupport::LogCapture logs("BUSY");
    logs.waitFor("[BUSY] [info] tick", std::chrono::seconds(5));
  }
  stop = true;
  writer.join();
  spdlog::drop("BUSY");
}

TEST(LogCapture, ReattachFollowsAReplacedLogger) {
  MakeLogger("RE");
  testsupport::LogCapture logs("RE");
  spdlog::get("RE")->info("one");
  auto replacement = MakeLogger("RE");
  replacement->info("lost");
  logs.reattach();
  replacement->info("two");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[RE] [info] one", "[RE] [info] two"}));
  spdlog::drop("RE");
}

TEST(LogCapture, WaitsForLinesFromOtherThreads) {
  auto logger = MakeLogger("THR");
  testsupport::LogCapture logs("THR");
  std::thread t([&] { logger->warn("from {}", "worker"); });
  EXPECT_TRUE(logs.waitFor("[THR] [warning] from worker"));
  EXPECT_TRUE(logs.waitForSubstring("worker"));
  t.join();
  EXPECT_FALSE(logs.waitFor("never", std::chrono::milliseconds(1)));
  spdlog::drop("THR");
}

TEST(LogCapture, UnknownLoggerIsAnError) {
  EXPECT_THROW(testsupport::LogCapture("no-such-logger"), std::runtime_error);
}

}  // namespace
