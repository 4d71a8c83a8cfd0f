#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "virelith/support/files.h"
#include "virelith/support/logging.h"
#include "virelith/support/text.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/strings.h"
#include "w32/strings.h"

namespace {

using paneforge::HashForLog;

class PlainTextLogsOff : public ::testing::Test {
 protected:
  void SetUp() override { paneforge::SetPlainTextLogs(false); }
  void TearDown() override { paneforge::SetPlainTextLogs(false); }
};

TEST_F(PlainTextLogsOff, HashForLogIsFnv1a64) {
  EXPECT_EQ(HashForLog("foobar"), "HASHED:0x85944171f73967e8");
  EXPECT_EQ(HashForLog("a"), "HASHED:0xaf63dc4c8601ec8c");
  EXPECT_EQ(HashForLog(""), "");
  // Bytes, not characters: a NUL inside the text counts, and the result is always 25 characters.
  EXPECT_NE(HashForLog(std::string("a\0", 2)), HashForLog("a"));
  const std::string h = HashForLog("C:\\Users\\someone\\secret.txt");
  EXPECT_EQ(h.size(), 25u);
  EXPECT_EQ(h.rfind("HASHED:0x", 0), 0u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  // Leading zeros are kept.
  EXPECT_EQ(HashForLog("baa"), "HASHED:0x0039231913392937");
}

TEST_F(PlainTextLogsOff, PlainTextLogsReturnTheText) {
  paneforge::SetPlainTextLogs(true);
  EXPECT_EQ(HashForLog("foobar"), "foobar");
  EXPECT_EQ(HashForLog(""), "");
  paneforge::SetPlainTextLogs(false);
  EXPECT_EQ(HashForLog("foobar"), "HASHED:0x85944171f73967e8");
}

TEST(MouseFlagsToString, BitsInOrderWithoutTrailingSeparator) {
  EXPECT_EQ(paneforge::MouseFlagsToString(0), "");
  EXPECT_EQ(paneforge::MouseFlagsToString(0x401), "Left Button Down, Mouse Wheel");
  EXPECT_EQ(paneforge::MouseFlagsToString(0x800), "Horizontal Mouse Wheel");
  EXPECT_EQ(paneforge::MouseFlagsToString(0x3FF),
            "Left Button Down, Left Button Up, Right Button Down, Right Button Up, Middle Button Down, "
            "Middle Button Up, Button 4 Down, Button 4 Up, Button 5 Down, Button 5 Up");
  EXPECT_EQ(paneforge::MouseFlagsToString(0xF000), "");  // bits without a text
}

TEST(LongestCommonSubstringLength, Table) {
  struct Case {
    std::u16string a, b;
    int want;
  } cases[] = {{u"window", u"indow title", 5}, {u"", u"abc", 0},   {u"abc", u"", 0},
               {u"abc", u"ABC", 0},             {u"abcabc", u"cab", 3}, {u"Notepad", u"Notepad", 7},
               {u"x\u00e9y", u"\u00e9", 1}};
  for (auto& c : cases) EXPECT_EQ(paneforge::LongestCommonSubstringLength(c.a, c.b), c.want);
}

TEST(SubstringIndex, AnswersAsTheTableDoes) {
  const std::u16string texts[] = {u"", u"a", u"window", u"indow title", u"abcabc", u"cab", u"aaaaab",
                                  u"abababab", u"x\u00e9y", u"Notepad", u"mississippi"};
  for (const auto& a : texts)
    for (const auto& b : texts) {
      SCOPED_TRACE(paneforge::WideToUtf8(a) + " / " + paneforge::WideToUtf8(b));
      EXPECT_EQ(paneforge::SubstringIndex(a).LongestCommonSubstringLength(b),
                paneforge::LongestCommonSubstringLength(a, b));
    }
  // Random texts over small alphabets, where repeats make the automaton split and clone states.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<int> length(0, 60), letter(0, round % 2 ? 2 : 25);
    auto make = [&] {
      std::u16string t;
      for (int i = length(rng); i > 0; --i) t.push_back(static_cast<char16_t>(u'a' + letter(rng)));
      return t;
    };
    const std::u16string a = make(), b = make();
    ASSERT_EQ(paneforge::SubstringIndex(a).LongestCommonSubstringLength(b), paneforge::LongestCommonSubstringLength(a, b))
        << paneforge::WideToUtf8(a) << " / " << paneforge::WideToUtf8(b);
  }
  // A text of thousands of distinct units is too varied for the index's table and is answered
  // by the plain one.
  std::u16string varied;
  for (char16_t u = 0x4E00; u < 0x4E00 + 3000; ++u) varied.push_back(u);
  const std::u16string probe = u"x" + varied.substr(100, 40) + u"y" + varied.substr(7, 3);
  EXPECT_EQ(paneforge::SubstringIndex(varied).LongestCommonSubstringLength(probe), 40);
}

TEST(SubstringIndex, SharesRunOfAnswersAsTheLongestRunBoundDoes) {
  // Small alphabets make long common runs and many near misses; the last alphabet mixes in units
  // beyond ASCII, one of which the other text may lack.
  const std::u16string alphabets[] = {u"a", u"ab", u"abc", u"abcdefghijklmnopqrstuvwxyz", u"a\u00e9\u4e00b\u4e01"};
  std::mt19937 rng(5);
  for (int round = 0; round < 600; ++round) {
    const std::u16string& alphabet = alphabets[static_cast<std::size_t>(round) % std::size(alphabets)];
    std::uniform_int_distribution<int> length(0, round % 3 ? 30 : 80);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    auto make = [&] {
      std::u16string t;
      for (int i = length(rng); i > 0; --i) t.push_back(alphabet[letter(rng)]);
      return t;
    };
    const std::u16string a = make();
    std::u16string b = make();
    // Half the probes carry a piece of the text, so the longest runs spread over every length.
    if (round % 2 && !a.empty()) {
      const std::size_t from = letter(rng) % a.size();
      b.insert(b.size() / 2, a.substr(from, static_cast<std::size_t>(length(rng))));
    }
    const paneforge::SubstringIndex index(a);
    const std::int32_t longest = paneforge::LongestCommonSubstringLength(a, b);
    for (std::int32_t run = -1; run <= static_cast<std::int32_t>(std::max(a.size(), b.size())) + 2; ++run)
      ASSERT_EQ(index.SharesRunOf(b, run), longest >= run)
          << paneforge::WideToUtf8(a) << " / " << paneforge::WideToUtf8(b) << " run " << run;
  }
  // Empty texts share the empty run only.
  for (const std::u16string& t : {std::u16string(), std::u16string(u"abc")}) {
    EXPECT_TRUE(paneforge::SubstringIndex(u"").SharesRunOf(t, 0));
    EXPECT_FALSE(paneforge::SubstringIndex(u"").SharesRunOf(t, 1));
    EXPECT_TRUE(paneforge::SubstringIndex(t).SharesRunOf(u"", 0));
    EXPECT_FALSE(paneforge::SubstringIndex(t).SharesRunOf(u"", 1));
  }
  // A text too varied for the table is answered by the plain one.
  std::u16string varied;
  for (char16_t u = 0x4E00; u < 0x4E00 + 3000; ++u) varied.push_back(u);
  const std::u16string probe = u"x" + varied.substr(100, 40) + u"y" + varied.substr(7, 3);
  const paneforge::SubstringIndex index(varied);
  EXPECT_TRUE(index.SharesRunOf(probe, 40));
  EXPECT_FALSE(index.SharesRunOf(probe, 41));
}

// One index reused for texts that grow, shrink, change alphabet and outgrow the table answers as
// an index made for each text alone.
TEST(SubstringIndex, AReusedIndexAnswersAsAFreshOne) {
  std::u16string varied;
  for (char16_t u = 0x4E00; u < 0x4E00 + 3000; ++u) varied.push_back(u);
  std::mt19937 rng(13);
  paneforge::SubstringIndex reused;
  EXPECT_EQ(reused.LongestCommonSubstringLength(u"abc"), 0);
  for (int round = 0; round < 200; ++round) {
    const std::u16string alphabet = round % 3 == 0 ? u"ab" : round % 3 == 1 ? u"abcdefghijklmnopqrstuvwxyz" : u"a\u00e9\u4e00b";
    std::uniform_int_distribution<int> length(0, round % 4 ? 40 : 300);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    auto make = [&] {
      std::u16string t;
      for (int i = length(rng); i > 0; --i) t.push_back(alphabet[letter(rng)]);
      return t;
    };
    const std::u16string a = round % 50 == 49 ? varied : make();
    const std::u16string b = round % 50 == 49 ? u"x" + varied.substr(9, 30) : make();
    reused.Assign(a);
    const paneforge::SubstringIndex fresh(a);
    ASSERT_EQ(reused.LongestCommonSubstringLength(b), fresh.LongestCommonSubstringLength(b)) << "round " << round;
    for (std::int32_t run = 0; run <= 12; ++run)
      ASSERT_EQ(reused.SharesRunOf(b, run), fresh.SharesRunOf(b, run)) << "round " << round << " run " << run;
  }
}

TEST(TextConversions, Utf8ToWideIsStrictWideToUtf8Lenient) {
  EXPECT_EQ(paneforge::Utf8ToWide(""), u"");
  EXPECT_EQ(paneforge::Utf8ToWide("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
  try {
    paneforge::Utf8ToWide("\xC3\x28");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MultiByteToWideChar() failed with error 1113");
  }
  EXPECT_EQ(paneforge::WideToUtf8(u""), "");
  EXPECT_EQ(paneforge::WideToUtf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(paneforge::WideToUtf8(lone), "x\xef\xbf\xbdy");
  EXPECT_EQ(paneforge::Utf8CStringToWide("h\xc3\xa9"), u"h\u00e9");
  EXPECT_EQ(paneforge::Utf8CStringToWide(""), u"");
}

TEST(TextConversions, Utf8ToBstr) {
  const auto liveBefore = w32::ctl::Strings::liveBstrs();
  w32::BSTR b = paneforge::Utf8ToBstr("h\xc3\xa9llo");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(w32::SysStringLen(b), 5u);
  EXPECT_EQ(std::u16string(b), u"h\u00e9llo");
  w32::SysFreeString(b);
  w32::BSTR empty = paneforge::Utf8ToBstr("");
  ASSERT_NE(empty, nullptr);  // an allocated empty BSTR
  EXPECT_EQ(w32::SysStringLen(empty), 0u);
  w32::SysFreeString(empty);
  EXPECT_EQ(paneforge::Utf8ToBstr(nullptr), nullptr);
  EXPECT_EQ(w32::ctl::Strings::liveBstrs(), liveBefore);
}

TEST(FormatNativeError, SystemTextWithCode) {
  EXPECT_EQ(paneforge::FormatNativeError(0), "");
  EXPECT_EQ(paneforge::FormatNativeError(2), "Native error: The system cannot find the file specified.\r\n [2]");
}

TEST(JoinPath, SingleSeparator) {
  EXPECT_EQ(paneforge::JoinPath(u"C:\\a\\", u"\\b"), u"C:\\a\\b");
  EXPECT_EQ(paneforge::JoinPath(u"logs", u"Quorvane"), u"logs\\Quorvane");
  EXPECT_EQ(paneforge::JoinPath(u"", u"x"), u"x");
}

}  // namespace
