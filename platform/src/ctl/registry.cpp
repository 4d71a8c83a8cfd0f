#include "w32/ctl/registry.h"

#include "../internal/registry_internal.h"

namespace w32::ctl {

void Registry::seed(std::string_view hive, std::string_view json) {
  detail::SeedHive(std::string(hive), nlohmann::ordered_json::parse(json));
}

std::string Registry::dump(std::string_view hive) { return detail::DumpHive(std::string(hive)).dump(1); }

std::size_t Registry::openKeys() { return detail::OpenKeyCount(); }

std::vector<std::string> Registry::journal() { return detail::RegistryJournal(); }

void Registry::clearJournal() { detail::ClearRegistryJournal(); }

std::uint64_t Registry::fail(std::string_view call, std::string_view pathPart, DWORD code, Occurrence occurrence) {
  Fault f;
  f.call = std::string(call);
  f.code = code;
  f.match = ArgContains(0, std::string(pathPart));
  f.occurrence = occurrence;
  return Inject::arm(std::move(f));
}

}  // namespace w32::ctl
