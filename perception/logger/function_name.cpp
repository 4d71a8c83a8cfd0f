#include "quorvane/perception_support.h"

namespace Ombrivance::Log {
namespace {

// Position of the first occurrence of `needle` outside parentheses, or npos.
std::size_t FindAtTopLevel(std::string_view s, std::string_view needle) {
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (depth == 0 && s.substr(i, needle.size()) == needle) return i;
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && depth > 0) --depth;
  }
  return std::string_view::npos;
}

}  // namespace

std::string TrimFunctionName(std::string_view s) {
  // Template argument clause: " [with T = int]" (g++) or " [T = int]" (clang).
  if (auto p = FindAtTopLevel(s, " ["); p != std::string_view::npos) s = s.substr(0, p);
  // Lambda bodies: keep the enclosing function.
  for (std::string_view marker : {std::string_view("::<lambda"), std::string_view("::(anonymous class)"),
                                  std::string_view("::(lambda")}) {
    if (auto p = s.find(marker); p != std::string_view::npos) s = s.substr(0, p);
  }
  // Parameter list: the parenthesis group that closes last; cv/ref/noexcept qualifiers follow it.
  const auto close = s.rfind(')');
  if (close == std::string_view::npos) return std::string(s);
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return std::string(s);
  // Name: back from the parameter list to the first blank outside brackets (drops the return type).
  std::size_t begin = 0;
  int angle = 0, paren = 0;
  for (std::size_t i = open; i-- > 0;) {
    const char c = s[i];
    if (c == '>') ++angle;
    else if (c == '<' && angle > 0) --angle;
    else if (c == ')') ++paren;
    else if (c == '(' && paren > 0) --paren;
    else if (c == ' ' && angle == 0 && paren == 0) {
      begin = i + 1;
      break;
    }
  }
  std::string_view name = s.substr(begin, open - begin);
  if (!name.empty() && name.front() == '*') name.remove_prefix(1);
  if (!name.empty() && name.front() == '&') name.remove_prefix(1);
  return std::string(name);
}

}  // namespace Ombrivance::Log
