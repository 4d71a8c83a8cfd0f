#include "w32/ctl/inject.h"

#include <nlohmann/json.hpp>

#include "../internal/inject_internal.h"

namespace w32::ctl {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

}  // namespace

std::function<bool(const std::vector<std::string>&)> ArgContains(std::size_t index, std::string text) {
  return [index, needle = LowerAscii(std::move(text))](const std::vector<std::string>& args) {
    return index < args.size() && LowerAscii(args[index]).find(needle) != std::string::npos;
  };
}

std::function<bool(const std::vector<std::string>&)> ArgEquals(std::size_t index, std::string text) {
  return [index, text = std::move(text)](const std::vector<std::string>& args) {
    return index < args.size() && args[index] == text;
  };
}

std::uint64_t Inject::arm(Fault f) { return detail::ArmFault(std::move(f)); }

std::uint64_t Inject::armJson(std::string_view json) {
  auto j = nlohmann::json::parse(json);
  Fault f;
  f.call = j.at("call").get<std::string>();
  f.code = j.value("code", 0u);
  if (j.contains("argContains")) {
    const auto& a = j["argContains"];
    f.match = ArgContains(a.at(0).get<std::size_t>(), a.at(1).get<std::string>());
  } else if (j.contains("argEquals")) {
    const auto& a = j["argEquals"];
    f.match = ArgEquals(a.at(0).get<std::size_t>(), a.at(1).get<std::string>());
  }
  if (j.contains("nth")) f.occurrence = Occurrence::nth(j["nth"].get<unsigned>());
  else if (j.contains("next")) f.occurrence = Occurrence::next(j["next"].get<unsigned>());
  f.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  f.passThrough = j.value("passThrough", false);
  f.raise = j.value("raise", false);
  return arm(std::move(f));
}

void Inject::disarm(std::uint64_t id) { detail::DisarmFault(id); }
void Inject::clear() { detail::ClearFaults(); }
unsigned Inject::fired(std::string_view call) { return detail::FiredCount(call); }

}  // namespace w32::ctl
