// Shared between the registry and its control side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace w32::detail {

// The hive file (relative to the root) for "HKLM", "HKCU" (the current user) or a SID.
std::string HiveFileFor(const std::string& hive);
// Seed a hive from the readable form {"<key path>": {"<value>": {"REG_SZ": "text"} …}, …}; merges.
void SeedHive(const std::string& hive, const nlohmann::ordered_json& seed);
// The whole hive in the readable form, every key listed, values in insertion order.
nlohmann::ordered_json DumpHive(const std::string& hive);
std::size_t OpenKeyCount();
std::vector<std::string> RegistryJournal();
void ClearRegistryJournal();

}  // namespace w32::detail
