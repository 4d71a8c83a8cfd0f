// Any text either parses into a version that orders consistently with itself or fails with
// the parser's own exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t half = size / 2;
  try {
    const semver::version v = semver::parse(text);
    if (semver::compare(v, v) != 0) std::abort();
    try {
      const semver::version a = semver::parse(text.substr(0, half));
      const semver::version b = semver::parse(text.substr(half));
      if (semver::compare(a, b) != -semver::compare(b, a)) std::abort();
    } catch (const semver::semver_exception&) {
    }
  } catch (const semver::semver_exception&) {
  }
  return 0;
}
