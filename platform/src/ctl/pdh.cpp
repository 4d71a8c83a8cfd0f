#include "w32/ctl/pdh.h"

#include "../internal/pdh_internal.h"

namespace w32::ctl {

void Pdh::addCounter(const std::string& object, const std::string& counter, bool rate) {
  detail::pdh::AddCounter(object, counter, rate);
}

void Pdh::scriptSamples(const std::string& object, const std::string& counter,
                        std::vector<std::vector<Item>> samples) {
  std::vector<std::vector<detail::pdh::Item>> out;
  for (auto& sample : samples) {
    auto& row = out.emplace_back();
    for (auto& i : sample) row.push_back({i.instance, i.value, i.cstatus});
  }
  detail::pdh::ScriptSamples(object, counter, std::move(out));
}

std::size_t Pdh::calls(const std::string& call) { return detail::pdh::Calls(call); }
std::size_t Pdh::openQueries() { return detail::pdh::OpenQueries(); }
void Pdh::reset() { detail::pdh::Reset(); }

}  // namespace w32::ctl
