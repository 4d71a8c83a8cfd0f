// Semantic versions (major.minor.patch[-pre-release][+build]) ordered by SemVer 2.0.0 precedence,
// lenient about a leading "v" and missing minor or patch parts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

class semver_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct prerelease_part {
  bool numeric = false;
  std::string text;
  std::uint64_t value = 0;  // meaningful only when numeric

  prerelease_part() = default;
  // Throws semver_exception for an empty identifier, a numeric one with a leading zero or
  // a character outside [0-9A-Za-z-].
  explicit prerelease_part(std::string_view identifier);
};

struct prerelease {
  std::vector<prerelease_part> parts;
  std::string text;  // the parts joined with "."

  prerelease() = default;
  // Splits at every "." (empty pieces kept, and rejected by prerelease_part).
  explicit prerelease(std::string_view text);
  bool empty() const { return parts.empty(); }
};

struct version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  semver::prerelease prerelease;
  std::string build;  // kept, never compared
};

// Throws semver_exception: "Invalid version: <text>" when the text is not a version,
// "Version parse error: <reason>" when a part of it cannot be converted.
version parse(std::string_view text);

// -1 when a ranks below b, 0 when equal in precedence, 1 when above.
int compare(const version& a, const version& b);

}  // namespace semver
