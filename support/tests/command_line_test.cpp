#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "virelith/support/process.h"
#include "w32/cmdline.h"

namespace {

TEST(BuildCommandLine, QuotesEveryElementAndRoundTrips) {
  struct Case {
    std::vector<std::string> in;
    std::string line;
  } cases[] = {
      {{"C:\\Program Files\\Tool\\WindowRestore.exe", "save", "C:\\My Files\\x.json"},
       "\"C:\\Program Files\\Tool\\WindowRestore.exe\" \"save\" \"C:\\My Files\\x.json\""},
      {{"C:\\t.exe", "C:\\x\\"}, "\"C:\\t.exe\" \"C:\\x\\\\\""},
      {{"C:\\t.exe", "say \"hi\""}, "\"C:\\t.exe\" \"say \\\"hi\\\"\""},
      {{"C:\\t.exe", ""}, "\"C:\\t.exe\" \"\""},
      {{"C:\\t.exe", "plain"}, "\"C:\\t.exe\" \"plain\""},
      {{"C:\\t.exe", "a\\\\\"b", "\\\\server\\share\\"}, "\"C:\\t.exe\" \"a\\\\\\\\\\\"b\" \"\\\\server\\share\\\\\""},
      {{"C:\\t.exe", "tab\there", "x\" & calc \"y"}, "\"C:\\t.exe\" \"tab\there\" \"x\\\" & calc \\\"y\""},
      {{"C:\\dir with blank\\"}, "\"C:\\dir with blank\\\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto [program, line] = paneforge::BuildCommandLine(c.in);
    EXPECT_EQ(program, c.in.front());
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(w32::CommandLineToArgv(line), c.in);
  }
}

TEST(BuildCommandLine, Refusals) {
  try {
    paneforge::BuildCommandLine({});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No command, no fun");
  }
  EXPECT_THROW(paneforge::BuildCommandLine({"C:\\a\"b.exe", "x"}), std::runtime_error);
}

}  // namespace
