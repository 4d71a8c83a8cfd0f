// Control side of the registry: seed and dump hives, count open keys, the journal of changes, failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "w32/ctl/inject.h"
#include "w32/types.h"

namespace w32::ctl {

struct Registry {
  // `hive` is "HKLM", "HKCU" (the current user's) or a user SID. The JSON form:
  //   {"SOFTWARE\\Virelith": {"Version": {"REG_SZ": "1.1.14"}, "Count": {"REG_DWORD": 3},
  //                           "Blob": {"REG_BINARY": "00ff"}, "List": {"REG_MULTI_SZ": ["a", "b"]},
  //                           "Raw": {"type": 1, "hex": "6100"}}}
  // REG_SZ / REG_EXPAND_SZ / REG_MULTI_SZ texts get their NULs; "hex" keeps bytes exactly.
  // Seeding merges into what is there.
  static void seed(std::string_view hive, std::string_view json);
  // Every key (also empty ones) with its values in insertion order, in the same form.
  static std::string dump(std::string_view hive);
  // Keys this process holds open.
  static std::size_t openKeys();
  // Writes and deletes of this process ("RegSetValueExW HKLM\SOFTWARE\X\Name", …), oldest first.
  static std::vector<std::string> journal();
  static void clearJournal();
  // Fails `call` (e.g. "RegOpenKeyExW", "RegQueryValueExW", "RegEnumKeyExW") for keys whose path
  // ("HKLM\…", "HKCU\…") contains `pathPart`, ignoring case. Enumerations see the index as the second
  // argument: use Inject with ArgEquals(1, "3") for an error at index 3.
  static std::uint64_t fail(std::string_view call, std::string_view pathPart, DWORD code,
                            Occurrence occurrence = Occurrence::every());
};

}  // namespace w32::ctl
