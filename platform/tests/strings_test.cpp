#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "w32/ctl/strings.h"
#include "w32/errors.h"
#include "w32/strings.h"

using namespace w32;

namespace {

TEST(CodePages, ProcessCodePageIsUtf8) {
  EXPECT_EQ(GetACP(), 65001u);
  const char* s = "h\xC3\xA9";  // "hé"
  char16_t out[4] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, s, -1, out, 4), 3);
  EXPECT_EQ(std::u16string(out), u"h\u00E9");
}

TEST(CodePages, SizeQueriesCountCodeUnits) {
  const char* s = "a\xF0\x9F\x98\x80";  // "a" + U+1F600: 5 bytes, 3 UTF-16 units
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, 5, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0), 4);  // with the NUL
  char16_t w[3];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, 5, w, 3), 3);
  EXPECT_EQ(w[1], 0xD83D);
  EXPECT_EQ(w[2], 0xDE00);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, w, 3, nullptr, 0, nullptr, nullptr), 5);
  char back[5];
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, w, 3, back, 5, nullptr, nullptr), 5);
  EXPECT_EQ(std::memcmp(back, s, 5), 0);
}

TEST(CodePages, ShortBufferFailsWithInsufficientBuffer) {
  char16_t w[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, w, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char b[2];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", 1, b, 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePages, InvalidArgumentsAndFlags) {
  char16_t w[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x1 /* MB_PRECOMPOSED */, "a", 1, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  BOOL used = FALSE;
  char b[4];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, b, 4, "?", &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct BadUtf8 {
  const char* bytes;
  std::u16string lenient;
};

class InvalidUtf8 : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(InvalidUtf8, StrictFailsWith1113AndLenientReplaces) {
  const auto& c = GetParam();
  int n = static_cast<int>(std::strlen(c.bytes));
  char16_t w[16] = {};
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, n, w, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, n, nullptr, 0), 0);
  int got = MultiByteToWideChar(CP_UTF8, 0, c.bytes, n, w, 16);
  EXPECT_EQ(std::u16string(w, static_cast<std::size_t>(got)), c.lenient);
  EXPECT_THROW(ToUtf16(c.bytes), std::range_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidUtf8,
    ::testing::Values(BadUtf8{"\xC3\x28", u"\uFFFD("},                 // bad continuation
                      BadUtf8{"a\xFF" "b", u"a\uFFFDb"},                 // never valid
                      BadUtf8{"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong
                      BadUtf8{"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // encoded surrogate
                      BadUtf8{"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
                      BadUtf8{"x\xE2\x82", u"x\uFFFD"}));                // truncated

TEST(Helpers, ToUtf16IsStrictAndToUtf8Lenient) {
  EXPECT_EQ(ToUtf16("C:\\Users\\j\xC3\xBCrgen"), u"C:\\Users\\j\u00FCrgen");
  try {
    ToUtf16("\xC3\x28");
    FAIL();
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "MultiByteToWideChar() failed with error 1113");
  }
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(ToUtf8(std::u16string_view(lone, 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  char out[16];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 4, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(Compare, CaseInsensitiveOrdinal) {
  EXPECT_EQ(lstrcmpiW(u"Virelith.EXE", u"virelith.exe"), 0);
  EXPECT_EQ(lstrcmpiA("ABC", "abd"), -1);
  EXPECT_EQ(lstrcmpiA("b", "A"), 1);
  EXPECT_EQ(lstrcmpiW(u"\u00C9cran", u"\u00E9CRAN"), 0);
  EXPECT_EQ(lstrcmpiW(u"\u0416", u"\u0436"), 0);  // Cyrillic Zhe
  // Ordinal, not linguistic: '_' (0x5F) sorts after upper-cased letters.
  EXPECT_EQ(lstrcmpiW(u"a_", u"aZ"), 1);
  EXPECT_EQ(CompareStringOrdinal(u"LNX0000", -1, u"lnx0000", -1, TRUE), CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(u"LNX0000", -1, u"lnx0000", -1, FALSE), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringOrdinal(u"abcd", 3, u"ABC", 3, TRUE), CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(u"ab", -1, u"abc", -1, TRUE), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringOrdinal(nullptr, -1, u"a", -1, TRUE), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Bstr, LengthPrefixAndNul) {
  auto before = ctl::Strings::liveBstrs();
  BSTR b = SysAllocString(u"Devoze");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 6u);
  EXPECT_EQ(SysStringByteLen(b), 12u);
  std::uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<unsigned char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 12u);
  EXPECT_EQ(b[6], 0);
  BSTR inner = SysAllocStringLen(u"a\0b", 3);  // embedded NUL kept
  EXPECT_EQ(SysStringLen(inner), 3u);
  EXPECT_EQ(inner[2], u'b');
  BSTR blank = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(blank), 4u);
  EXPECT_EQ(blank[0], 0);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(ctl::Strings::liveBstrs(), before + 3);
  SysFreeString(b);
  SysFreeString(inner);
  SysFreeString(blank);
  SysFreeString(nullptr);
  EXPECT_EQ(ctl::Strings::liveBstrs(), before);
}

TEST(Hstring, CreateReadDelete) {
  HSTRING h = nullptr;
  ASSERT_EQ(WindowsCreateString(u"Windows.Graphics.Capture", 24, &h), S_OK);
  UINT32 len = 0;
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(h, &len)), u"Windows.Graphics.Capture");
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(ctl::Strings::liveHstrings(), 1);
  HSTRING empty = reinterpret_cast<HSTRING>(1);
  EXPECT_EQ(WindowsCreateString(nullptr, 0, &empty), S_OK);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(WindowsGetStringRawBuffer(nullptr, &len)[0], 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(WindowsCreateString(nullptr, 3, &empty), E_POINTER);
  EXPECT_EQ(WindowsDeleteString(h), S_OK);
  EXPECT_EQ(ctl::Strings::liveHstrings(), 0);
}

}  // namespace
