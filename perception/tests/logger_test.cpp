#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "quorvane/perception.h"
#include "testsupport/temp_dir.h"

namespace {

struct Record {
  int level;
  std::string logger, function, file;
  int line;
  std::string text;
};

std::mutex gMutex;
std::vector<Record> gA, gB;

void CallbackA(int level, const char* logger, const char* fn, const char* file, int line, const char* text) {
  std::lock_guard<std::mutex> lock(gMutex);
  gA.push_back({level, logger, fn, file, line, text});
}
void CallbackB(int level, const char* logger, const char* fn, const char* file, int line, const char* text) {
  std::lock_guard<std::mutex> lock(gMutex);
  gB.push_back({level, logger, fn, file, line, text});
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native_register_log_callbacks(nullptr);
    Ombrivance::Logger::GetInstance().DumpBacktrace();  // start from an empty ring
    std::lock_guard<std::mutex> lock(gMutex);
    gA.clear();
    gB.clear();
  }
  void TearDown() override { native_register_log_callbacks(nullptr); }
  static std::vector<Record> Take(std::vector<Record>& v) {
    std::lock_guard<std::mutex> lock(gMutex);
    return std::exchange(v, {});
  }
};

// Built before the logger's first use, so destroyed after anything the logger's own static
// storage would have been: logging from it at exit must still work.
struct LogsAtExit {
  ~LogsAtExit() { OMB_LOG_INFO("shutting down {}", "late"); }
} gLogsAtExit;

}  // namespace

namespace logtest {
struct Widget {
  void Start() { OMB_LOG_INFO("widget {}", 1); }
};
}  // namespace logtest


TEST_F(LoggerTest, InfoReachesConsoleWithThePerceptionPattern) {
  testing::internal::CaptureStdout();
  OMB_LOG_INFO("hello");
  OMB_LOG_DEBUG("quiet");
  Ombrivance::Logger::GetInstance().Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[perception-quorvane] [info] hello\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("quiet"), std::string::npos);
}

TEST_F(LoggerTest, SecondCallbackReplacesTheFirstInPlace) {
  auto& logger = Ombrivance::Logger::GetInstance();
  native_register_log_callbacks(&CallbackA);
  OMB_LOG_INFO("to a");
  native_register_log_callbacks(&CallbackB);
  OMB_LOG_INFO("to b");
  EXPECT_EQ(logger.SinkCount(), 2u);
  const auto a = Take(gA), b = Take(gB);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].text.find("to a"), std::string::npos);
  EXPECT_NE(b[0].text.find("to b"), std::string::npos);

  native_register_log_callbacks(nullptr);
  OMB_LOG_INFO("to nobody");
  EXPECT_TRUE(Take(gB).empty());
  EXPECT_EQ(logger.SinkCount(), 2u);
}

TEST_F(LoggerTest, CallbackGetsDefaultFormatAndQualifiedFunctionName) {
  native_register_log_callbacks(&CallbackA);
  logtest::Widget{}.Start();
  const auto a = Take(gA);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].level, 2);
  EXPECT_EQ(a[0].logger, "quorvane");
  EXPECT_EQ(a[0].function, "logtest::Widget::Start");
  EXPECT_NE(a[0].file.find("logger_test.cpp"), std::string::npos);
  const std::string& t = a[0].text;
  EXPECT_EQ(t.front(), '[');
  EXPECT_NE(t.find("] [quorvane] [info] [logger_test.cpp:"), std::string::npos) << t;
  EXPECT_NE(t.find("] widget 1\n"), std::string::npos) << t;
  EXPECT_EQ(t.back(), '\n');
}

TEST_F(LoggerTest, CriticalReplaysTheLast64RecordsOfEveryLevel) {
  native_register_log_callbacks(&CallbackA);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 70; ++i) {
    if (i % 2) OMB_LOG_DEBUG("record {}", i);
    else OMB_LOG_TRACE("record {}", i);
  }
  OMB_LOG_CRITICAL("boom");
  const std::string out = testing::internal::GetCapturedStdout();
  const auto a = Take(gA);
  // The critical record itself, then the dump framed by spdlog's start and end lines.
  ASSERT_EQ(a.size(), 1u + 1u + 64u + 1u);
  EXPECT_EQ(a[0].level, 5);
  EXPECT_NE(a[1].text.find("Backtrace Start"), std::string::npos);
  EXPECT_NE(a[2].text.find("record 7\n"), std::string::npos) << a[2].text;  // 71 stored, last 64 kept
  EXPECT_NE(a[64].text.find("record 69\n"), std::string::npos);
  EXPECT_NE(a[65].text.find("boom"), std::string::npos);
  EXPECT_NE(a.back().text.find("Backtrace End"), std::string::npos);
  // Debug records reach the console through the dump, trace records never do.
  EXPECT_NE(out.find("[perception-quorvane] [debug] record 69"), std::string::npos);
  EXPECT_EQ(out.find("record 68"), std::string::npos);
}

TEST_F(LoggerTest, ReplacingTheCallbackWhileThreadsLogIsSafe) {
  std::atomic<int> running{4};
  // A callback from the start: on a busy machine the writers may be done before the first swap.
  native_register_log_callbacks(&CallbackA);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) OMB_LOG_WARN("busy {}", i);
      --running;
    });
  }
  for (int i = 0; running.load() > 0 || i < 100; ++i) {
    native_register_log_callbacks(i % 2 ? &CallbackA : &CallbackB);
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(Take(gA).empty() && Take(gB).empty());
  EXPECT_EQ(Ombrivance::Logger::GetInstance().SinkCount(), 2u);
}

TEST(LoggerFile, FileSinkAppendsToAnExistingFile) {
  const testsupport::TempDir dir("percore_logger");
  const auto path = dir.write("append.log", "earlier line\n");
  {
    Ombrivance::Logger logger("filetest");
    logger.AddFileSink(path.string(), spdlog::level::debug);
    logger.Log(spdlog::source_loc{__FILE__, __LINE__, "f"}, spdlog::level::info, "fresh {}", 2);
    logger.Flush();
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find("[filetest] [info] [logger_test.cpp:"), std::string::npos) << text;
}

TEST(LoggerFunctionName, TrimsPrettySignatures) {
  struct Case {
    const char* pretty;
    const char* expected;
  } cases[] = {
      {"void Ombrivance::Utils::ProcessWrapper::Start()", "Ombrivance::Utils::ProcessWrapper::Start"},
      {"int create_process(const char*)", "create_process"},
      {"bool YAML::DecodeValue(T&, const YAML::Node&, const string&, std::optional<_Tp>) [with T = int; "
       "std::string = std::__cxx11::basic_string<char>]",
       "YAML::DecodeValue"},
      {"bool YAML::DecodeValue(T &, const YAML::Node &, const std::string &) [T = int]", "YAML::DecodeValue"},
      {"A::B::C<int>::f(int) const::<lambda(int)>", "A::B::C<int>::f"},
      {"auto A::B::C<int>::f(int)::(anonymous class)::operator()(int) const [T = int]", "A::B::C<int>::f"},
      {"static std::string A::B::C<T>::g() [with T = int]", "A::B::C<T>::g"},
      {"A::B::C<T>::~C() [with T = int]", "A::B::C<T>::~C"},
      {"bool A::Functor::operator()(int)", "A::Functor::operator()"},
      {"std::map<int, int> A::Make(std::pair<int, int>)", "A::Make"},
      {"void (anonymous namespace)::Widget::Start()", "(anonymous namespace)::Widget::Start"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ombrivance::Log::TrimFunctionName(c.pretty), c.expected) << c.pretty;
}
