#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/semver.h"

namespace {

std::string ErrorOf(const std::string& text) {
  try {
    semver::parse(text);
  } catch (const semver::semver_exception& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(Semver, LenientForms) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
  } cases[] = {{"1", 1, 0, 0}, {"v2.3", 2, 3, 0}, {"0.0.0", 0, 0, 0}, {"10.20.30", 10, 20, 30},
               {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = semver::parse(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_TRUE(v.prerelease.empty());
    EXPECT_EQ(v.build, "");
  }
}

TEST(Semver, PreReleaseAndBuild) {
  auto v = semver::parse("1.2.3-rc.1+build.5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 3u);
  ASSERT_EQ(v.prerelease.parts.size(), 2u);
  EXPECT_FALSE(v.prerelease.parts[0].numeric);
  EXPECT_EQ(v.prerelease.parts[0].text, "rc");
  EXPECT_TRUE(v.prerelease.parts[1].numeric);
  EXPECT_EQ(v.prerelease.parts[1].value, 1u);
  EXPECT_EQ(v.prerelease.parts[1].text, "1");
  EXPECT_EQ(v.prerelease.text, "rc.1");
  EXPECT_EQ(v.build, "build.5");

  auto w = semver::parse("v1.0-0a.--.x-y+001.b");
  EXPECT_EQ(w.prerelease.text, "0a.--.x-y");
  EXPECT_EQ(w.build, "001.b");
}

TEST(Semver, RejectedTexts) {
  for (const char* text : {"1.2.3.4", "01.2.3", "1.2.3-01", "", "v", "V1", "1.", "1..2", "1.2.3-", "1.2.3+",
                           "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.02", "vv1", "-1",
                           "1.2.3-rc.01"}) {
    EXPECT_EQ(ErrorOf(text), std::string("Invalid version: ") + text);
  }
  // An embedded NUL is not part of any identifier (what() then stops at the NUL).
  EXPECT_EQ(ErrorOf(std::string("1.2\0.3", 6)), "Invalid version: 1.2");
}

TEST(Semver, NumbersBeyond64BitsReportTheConversionError) {
  EXPECT_EQ(ErrorOf("18446744073709551616.0.0"), "Version parse error: stoull argument out of range");
  EXPECT_EQ(ErrorOf("1.99999999999999999999"), "Version parse error: stoull argument out of range");
  EXPECT_EQ(ErrorOf("1.0.0-99999999999999999999"), "Version parse error: stoull argument out of range");
}

TEST(Semver, PrereleasePartChecks) {
  auto errorOf = [](const char* id) -> std::string {
    try {
      semver::prerelease_part p(id);
    } catch (const semver::semver_exception& e) {
      return e.what();
    }
    return "(ok)";
  };
  EXPECT_EQ(errorOf(""), "Pre-release identity contains an empty part.");
  EXPECT_EQ(errorOf("007"), "Pre-release part '007' is numeric but contains a leading zero.");
  EXPECT_EQ(errorOf("a.b"), "Pre-release part 'a.b' contains an invalid character.");
  EXPECT_EQ(errorOf("0"), "(ok)");
  EXPECT_EQ(errorOf("0x-1"), "(ok)");
}

TEST(Semver, PrecedenceChain) {
  const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                          "1.0.1",        "1.1.0-0",       "1.1.0",            "2.0.0"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t k = 0; k < chain.size(); ++k) {
      const int want = i < k ? -1 : (i > k ? 1 : 0);
      EXPECT_EQ(semver::compare(semver::parse(chain[i]), semver::parse(chain[k])), want)
          << chain[i] << " vs " << chain[k];
    }
  }
}

TEST(Semver, BuildMetadataIsIgnored) {
  EXPECT_EQ(semver::compare(semver::parse("1.0.0+a"), semver::parse("1.0.0+b")), 0);
  EXPECT_EQ(semver::compare(semver::parse("1.0.0-rc.1+x"), semver::parse("1.0.0-rc.1")), 0);
  EXPECT_EQ(semver::compare(semver::parse("v1"), semver::parse("1.0.0")), 0);
  // Numeric identifiers rank below alphanumeric ones; texts compare bytewise.
  EXPECT_EQ(semver::compare(semver::parse("1.0.0-1"), semver::parse("1.0.0-A")), -1);
  EXPECT_EQ(semver::compare(semver::parse("1.0.0-Z"), semver::parse("1.0.0-a")), -1);
}

}  // namespace
