#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "testsupport/perception_log_capture.h"
#include "unity/guarded.h"

using Ombrivance::ExportName;
using Ombrivance::Guarded;
using testsupport::PerceptionLogCapture;

namespace {

struct NotAnException {};

TEST(ExportGuard, ResultPassesThroughAndNothingIsLogged) {
  PerceptionLogCapture log;
  EXPECT_EQ(Guarded("do_thing", 1, [] { return 7; }), 7);
  int* none = nullptr;
  int value = 3;
  EXPECT_EQ(Guarded("get_thing", none, [&] { return &value; }), &value);
  bool ran = false;
  Guarded("free_thing", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(ExportGuard, AThrownBodyGivesTheNeutralValueAndOneLineNamedAfterTheExport) {
  struct Case {
    ExportName name;
    bool standard;
    std::string line;
  } cases[] = {
      {"do_thing", true, "[error] [do_thing] do_thing failed: bad input"},
      {"do_thing", false, "[error] [do_thing] do_thing failed: unknown exception"},
      {{"make_thing", "Failed to make thing"}, true, "[error] [make_thing] Failed to make thing: bad input"},
      {{"make_thing", "Failed to make thing"}, false, "[error] [make_thing] Failed to make thing: unknown exception"},
  };
  for (const auto& c : cases) {
    PerceptionLogCapture log(PerceptionLogCapture::kWithFunction);
    const auto body = [&]() -> int {
      if (c.standard) throw std::invalid_argument("bad input");
      throw NotAnException{};
    };
    EXPECT_EQ(Guarded(c.name, 1, body), 1) << c.line;
    EXPECT_EQ(Guarded(c.name, nullptr, [&]() -> int* { return body(), nullptr; }), nullptr) << c.line;
    Guarded(c.name, [&] { body(); });
    EXPECT_EQ(log.lines(), (std::vector<std::string>{c.line, c.line, c.line}));
  }
}

TEST(ExportGuard, ACriticalExportNamesARefusedDocumentApartFromOtherFailures) {
  enum Throw { kYaml, kStandard, kOther };
  const YAML::ParserException refused(YAML::Mark::null_mark(), "end of map not found");
  struct Case {
    Throw thrown;
    std::string line;
  } cases[] = {
      {kYaml, std::string("[critical] [load_thing] YAML parsing error: ") + refused.what()},
      {kStandard, "[critical] [load_thing] Error in load_thing: bad input"},
      {kOther, "[critical] [load_thing] Unknown error in load_thing"},
  };
  for (const auto& c : cases) {
    PerceptionLogCapture log(PerceptionLogCapture::kWithFunction);
    const int result = Guarded(ExportName::Critical("load_thing"), 1, [&]() -> int {
      if (c.thrown == kYaml) throw refused;
      if (c.thrown == kStandard) throw std::invalid_argument("bad input");
      throw NotAnException{};
    });
    EXPECT_EQ(result, 1) << c.line;
    // The backtrace that follows a critical line replays the records before it, the line too.
    const auto critical = log.linesContaining("[critical] ");
    ASSERT_FALSE(critical.empty()) << log.dump();
    EXPECT_EQ(critical.front(), c.line);
    EXPECT_EQ(log.linesContaining("Backtrace Start").size(), 1u) << log.dump();
  }
}

TEST(ExportGuard, TheLineCarriesTheExportsFileAndName) {
  PerceptionLogCapture log("%s|%!");
  Guarded("do_thing", 0, []() -> int { throw NotAnException{}; });
  EXPECT_EQ(log.lines(), std::vector<std::string>{"unity_guard_test.cpp|do_thing"});
}

TEST(ExportGuard, TheLogSinkExportFailsQuietly) {
  PerceptionLogCapture log;
  Guarded(ExportName::Unlogged("install_sink"), [] { throw std::runtime_error("sink"); });
  EXPECT_EQ(Guarded(ExportName::Unlogged("install_sink"), 0, []() -> int { throw NotAnException{}; }), 0);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
