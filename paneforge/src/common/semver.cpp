#include "common/semver.h"

#include <exception>
#include <optional>

namespace semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdentChar(char c) { return IsDigit(c) || IsAlpha(c) || c == '-'; }

// Decimal digits to u64 with the runtime's own out-of-range text.
std::uint64_t ToU64(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) throw std::out_of_range("stoull argument out of range");
    v = v * 10 + d;
  }
  return v;
}

// The groups of the version grammar
//   ^v?(0|[1-9]\d*)(?:\.(0|[1-9]\d*))?(?:\.(0|[1-9]\d*))?
//    (?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?
//    (?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$
// matched by hand: a single linear pass, no recursion whatever the input length.
struct Groups {
  std::string_view major;
  std::optional<std::string_view> minor, patch, pre, build;
};

class Matcher {
 public:
  explicit Matcher(std::string_view s) : s_(s) {}

  std::optional<Groups> Match() {
    Groups g;
    if (Peek('v')) ++pos_;
    auto major = Number();
    if (!major) return std::nullopt;
    g.major = *major;
    for (auto* slot : {&g.minor, &g.patch}) {
      if (!Peek('.')) break;
      const std::size_t save = pos_;
      ++pos_;
      auto n = Number();
      if (!n) {
        pos_ = save;
        break;
      }
      *slot = *n;
    }
    if (Peek('-')) {
      ++pos_;
      const std::size_t start = pos_;
      if (!PreIdent()) return std::nullopt;
      while (Peek('.')) {
        ++pos_;
        if (!PreIdent()) return std::nullopt;
      }
      g.pre = s_.substr(start, pos_ - start);
    }
    if (Peek('+')) {
      ++pos_;
      const std::size_t start = pos_;
      if (!BuildIdent()) return std::nullopt;
      while (Peek('.')) {
        ++pos_;
        if (!BuildIdent()) return std::nullopt;
      }
      g.build = s_.substr(start, pos_ - start);
    }
    if (pos_ != s_.size()) return std::nullopt;
    return g;
  }

 private:
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // 0|[1-9]\d* ; a leading zero followed by more digits cannot continue the grammar.
  std::optional<std::string_view> Number() {
    const std::size_t start = pos_;
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return std::nullopt;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // 0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*  ==  [0-9A-Za-z-]+ that, when all digits, has no leading zero.
  bool PreIdent() {
    const std::size_t start = pos_;
    bool allDigits = true;
    while (pos_ < s_.size() && IsIdentChar(s_[pos_])) {
      allDigits = allDigits && IsDigit(s_[pos_]);
      ++pos_;
    }
    const std::size_t n = pos_ - start;
    if (n == 0) return false;
    return !(allDigits && n > 1 && s_[start] == '0');
  }

  bool BuildIdent() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

int Cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

prerelease_part::prerelease_part(std::string_view identifier) {
  if (identifier.empty()) throw semver_exception("Pre-release identity contains an empty part.");
  bool allDigits = true;
  for (char c : identifier) allDigits = allDigits && IsDigit(c);
  if (allDigits) {
    if (identifier.size() > 1 && identifier.front() == '0')
      throw semver_exception("Pre-release part '" + std::string(identifier) +
                             "' is numeric but contains a leading zero.");
    numeric = true;
    value = ToU64(identifier);
  }
  for (char c : identifier)
    if (!IsIdentChar(c))
      throw semver_exception("Pre-release part '" + std::string(identifier) + "' contains an invalid character.");
  text = std::string(identifier);
}

prerelease::prerelease(std::string_view t) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = t.find('.', start);
    parts.emplace_back(t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  text = std::string(t);
}

version parse(std::string_view text) {
  auto groups = Matcher(text).Match();
  if (!groups) throw semver_exception("Invalid version: " + std::string(text));
  try {
    version v;
    if (groups->major.empty()) throw semver_exception("Invalid version: " + std::string(text));
    v.major = ToU64(groups->major);
    v.minor = groups->minor ? ToU64(*groups->minor) : 0;
    v.patch = groups->patch ? ToU64(*groups->patch) : 0;
    if (groups->pre) v.prerelease = prerelease(*groups->pre);
    if (groups->build) v.build = std::string(*groups->build);
    return v;
  } catch (const std::exception& e) {
    throw semver_exception(std::string("Version parse error: ") + e.what());
  }
}

int compare(const version& a, const version& b) {
  if (int c = Cmp(a.major, b.major)) return c;
  if (int c = Cmp(a.minor, b.minor)) return c;
  if (int c = Cmp(a.patch, b.patch)) return c;
  const auto& pa = a.prerelease.parts;
  const auto& pb = b.prerelease.parts;
  if (pa.empty()) return pb.empty() ? 0 : 1;
  if (pb.empty()) return -1;
  const std::size_t n = pa.size() < pb.size() ? pa.size() : pb.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = pa[i];
    const auto& y = pb[i];
    if (x.numeric != y.numeric) return x.numeric ? -1 : 1;
    if (x.numeric) {
      if (int c = Cmp(x.value, y.value)) return c;
    } else {
      const int c = x.text.compare(y.text);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  return Cmp(pa.size(), pb.size());
}

}  // namespace semver
