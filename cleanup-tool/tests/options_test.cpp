// The command line: options, the "-pid" value with the C library's rules, and the target found
// by id (only when it is the client) or else by name.
#include <gtest/gtest.h>

#include "fixture.h"
#include "testsupport/log_capture.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

class Options : public Machine {
 protected:
  std::optional<ZelmorWardenOptions> Parse(const std::u16string& args) {
    const std::u16string line = u"\"C:\\Program Files\\Quorvane\\ZelmorWarden.exe\" " + args;
    return ParseZelmorWardenOptions(line.c_str());
  }
};

TEST_F(Options, SwitchesAndDefaults) {
  testsupport::LogCapture logs;
  auto o = Parse(u"");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->windowRestore);
  EXPECT_FALSE(o->toggleRefreshRate || o->scaleCursor || o->cleanClose || o->minimizeAll);
  EXPECT_EQ(o->target.th32ProcessID, 0u);

  o = Parse(u"-noWindowRestore -toggleRefreshRate -scaleCursor -cleanClose -minimizeAll -cleanClose -CleanClose");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->windowRestore);
  EXPECT_TRUE(o->toggleRefreshRate && o->scaleCursor && o->cleanClose && o->minimizeAll);
  // Compared whole and case-sensitively.
  EXPECT_TRUE(logs.contains("[] [error] Unknown argument: -CleanClose")) << logs.dump();
}

// Someone at a console who mistyped learns the options and what the exit code says.
TEST_F(Options, AnUnknownArgumentShowsTheUsageWithItsExitCodes) {
  struct Case {
    std::u16string args;
    bool usage;
  };
  const std::vector<Case> cases = {
      {u"-pid 12 -cleanClose -minimizeAll -noWindowRestore", false},
      {u"-CleanClose", true},
      {u"-cleanClose -pid", true},  // "-pid" without its value
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Parse(c.args));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.usage ? std::string(kUsage) : std::string()) << paneforge::WideToUtf8(c.args);
  }
  const std::string usage = kUsage;
  EXPECT_NE(usage.find("1 when the command line cannot be split, the refresh-rate\ntoggle is refused, or a step of "
                       "the cleanup failed"),
            std::string::npos);
}

TEST_F(Options, PidValuesAndTheNameLookup) {
  const w32::DWORD client = Start("Virelith-Beta.exe");
  const w32::DWORD notepad = Start("notepad.exe");
  struct Case {
    std::u16string args;
    w32::DWORD target;
    std::string line;  // expected error line ("" for none)
  };
  const std::string c = std::to_string(client), n = std::to_string(notepad);
  const std::vector<Case> cases = {
      {u"-pid " + paneforge::Utf8ToWide(c), client, ""},
      {u"-pid", client, "Unknown argument: -pid"},
      {u"-pid \" " + paneforge::Utf8ToWide(c) + u"ab\"", client, ""},  // leading blank, trailing text
      {u"-pid abc", client, "Invalid pid: abc"},
      {u"-pid 99999999999", client, "Out of range: 99999999999"},
      {u"-pid 4000000", client, "Process with pid 4000000 not found"},
      // A pid that is not the client's is never the target; the name lookup decides.
      {u"-pid " + paneforge::Utf8ToWide(n), client, "Process with pid " + n + " is not Virelith, not killing it"},
  };
  for (const auto& k : cases) {
    testsupport::LogCapture logs;
    auto o = Parse(k.args);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->target.th32ProcessID, k.target) << paneforge::WideToUtf8(k.args);
    if (!k.line.empty()) {
      EXPECT_TRUE(logs.containsSubstring(k.line)) << logs.dump();
    }
  }
  // "-pid abc" consumed its value: nothing else is unknown.
  testsupport::LogCapture logs;
  Parse(u"-pid abc -minimizeAll");
  EXPECT_FALSE(logs.containsSubstring("Unknown argument")) << logs.dump();
}

TEST_F(Options, NoClientMeansNoTarget) {
  Start("notepad.exe");
  auto o = Parse(u"-pid 12ab");  // process 12 is looked up and is not there
  ASSERT_TRUE(o);
  EXPECT_EQ(o->target.th32ProcessID, 0u);
}

TEST_F(Options, ALineThatCannotBeSplitFailsTheRun) {
  w32::ctl::Fault fault;
  fault.call = "CommandLineToArgvW";
  fault.code = 8;  // not enough memory
  w32::ctl::Inject::arm(fault);
  testsupport::LogCapture logs;
  EXPECT_FALSE(Parse(u"-cleanClose"));
  EXPECT_TRUE(logs.contains("[] [error] Unable to parse command line"));
}

}  // namespace
}  // namespace zelmor::testing
