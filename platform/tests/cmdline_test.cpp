#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "w32/cmdline.h"
#include "w32/errors.h"

namespace {

using Args = std::vector<std::u16string>;

struct SplitCase {
  const char16_t* line;
  Args args;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, FollowsTheWindowsRules) { EXPECT_EQ(w32::CommandLineToArgv(GetParam().line), GetParam().args); }

INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    ::testing::Values(
        SplitCase{u"prog", {u"prog"}},
        SplitCase{u"prog a b", {u"prog", u"a", u"b"}},
        SplitCase{u"prog  \t a\t\tb  ", {u"prog", u"a", u"b"}},
        // The program name knows no escapes and ends at its closing quote.
        SplitCase{u"\"C:\\Program Files\\x.exe\" a", {u"C:\\Program Files\\x.exe", u"a"}},
        SplitCase{u"C:\\a\\\"b c", {u"C:\\a\\\"b", u"c"}},
        SplitCase{u"\"C:\\dir\\\" a", {u"C:\\dir\\", u"a"}},
        SplitCase{u"\"a b\"c d", {u"a b", u"c", u"d"}},
        // 2n backslashes before a quote: n backslashes, the quote toggles quoting.
        SplitCase{u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},
        SplitCase{u"p a\\\\\\\\\"b c\"", {u"p", u"a\\\\b c"}},
        // 2n+1 backslashes before a quote: n backslashes and a literal quote.
        SplitCase{u"p a\\\"b", {u"p", u"a\"b"}},
        SplitCase{u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        // Backslashes not followed by a quote are literal.
        SplitCase{u"p C:\\x\\ y\\\\z", {u"p", u"C:\\x\\", u"y\\\\z"}},
        // Quotes in the middle of an argument; two quotes inside quotes are one literal quote.
        SplitCase{u"p a\"b c\"d", {u"p", u"ab cd"}},
        SplitCase{u"p \"a\"\"b\"", {u"p", u"a\"b"}},
        SplitCase{u"p \"\" x", {u"p", u"", u"x"}},
        SplitCase{u"p \"unterminated arg", {u"p", u"unterminated arg"}},
        SplitCase{u"", {}}));

// The standard argv quoting (what the engine's BuildCommandLine does): every element quoted,
// backslashes doubled before a quote and before the closing quote, inner quotes as \".
std::u16string Quote(const std::u16string& a) {
  std::u16string out = u"\"";
  std::size_t bs = 0;
  for (char16_t c : a) {
    if (c == u'\\') {
      ++bs;
      continue;
    }
    if (c == u'"') {
      out.append(bs * 2 + 1, u'\\');
    } else {
      out.append(bs, u'\\');
    }
    bs = 0;
    out.push_back(c);
  }
  out.append(bs * 2, u'\\');
  out.push_back(u'"');
  return out;
}

std::u16string Build(const Args& args) {
  std::u16string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line += u' ';
    line += Quote(args[i]);
  }
  return line;
}

TEST(SplitRoundTrip, EveryQuotedElementComesBackAsOneArgument) {
  const Args elements = {u"a b", u"C:\\x\\", u"say \"hi\"", u"", u"plain", u"\\\\server\\share\\", u"x\\\"y",
                         u"tab\there", u"\"", u"\\"};
  Args args = {u"C:\\Program Files\\Tool\\tool.exe"};
  args.insert(args.end(), elements.begin(), elements.end());
  EXPECT_EQ(w32::CommandLineToArgv(Build(args)), args);
  for (const auto& e : elements) {
    Args one = {u"prog.exe", e};
    EXPECT_EQ(w32::CommandLineToArgv(Build(one)), one) << std::string(e.begin(), e.end());
  }
}

TEST(SplitRoundTrip, PlainLineSplitsByBlanks) {
  EXPECT_EQ(w32::CommandLineToArgv(u"\"tool.exe\" \"plain\" \"a b\""), (Args{u"tool.exe", u"plain", u"a b"}));
  EXPECT_EQ(w32::CommandLineToArgv(std::string_view("\"t.exe\" \"\xc3\xa9 x\"")),
            (std::vector<std::string>{"t.exe", "\xc3\xa9 x"}));
}

TEST(CommandLineToArgvW, ReturnsOneLocalBlock) {
  int n = -1;
  w32::LPWSTR* argv = w32::CommandLineToArgvW(u"prog \"a b\" c", &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::u16string(argv[0]), u"prog");
  EXPECT_EQ(std::u16string(argv[1]), u"a b");
  EXPECT_EQ(std::u16string(argv[2]), u"c");
  EXPECT_EQ(argv[3], nullptr);
  EXPECT_EQ(w32::LocalFree(argv), nullptr);

  EXPECT_EQ(w32::CommandLineToArgvW(u"x", nullptr), nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_INVALID_PARAMETER);
}

}  // namespace
