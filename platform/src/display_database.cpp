// The display-configuration database keys Windows keeps per monitor and per monitor set.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/display_world.h"
#include "internal/registry_internal.h"
#include "w32/clock.h"

namespace w32::sim::display {

namespace {

constexpr const char* kGraphicsDrivers = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\";

std::string Hash(const std::string& s) {
  std::uint64_t h1 = 1469598103934665603ull, h2 = 0x84222325cbf29ce4ull;
  for (unsigned char c : s) {
    h1 = (h1 ^ c) * 1099511628211ull;
    h2 = (h2 ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llX%016llX", static_cast<unsigned long long>(h1), static_cast<unsigned long long>(h2));
  return buf;
}

void Write(const std::string& key) {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  std::uint64_t stamp = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  nlohmann::ordered_json seed;
  seed[key]["Timestamp"]["REG_QWORD"] = stamp;
  try {
    w32::detail::SeedHive("HKLM", seed);
  } catch (...) {
    // The database is bookkeeping; a display change never fails because of it.
  }
}

}  // namespace

std::string DatabaseIdOf(const Target& t) {
  std::string pnp = PnpIdOf(t);
  if (pnp.empty()) return "NOEDID_" + std::to_string(t.id);
  unsigned serial = t.edid[12] | (t.edid[13] << 8) | (t.edid[14] << 16) | (static_cast<unsigned>(t.edid[15]) << 24);
  char rest[32];
  std::snprintf(rest, sizeof rest, "_%02X_%04X_%02X", t.edid[16], 1990u + t.edid[17], t.edid.size() >= 128 ? t.edid[127] : 0);
  return pnp + std::to_string(serial) + rest;
}

void RecordArrival(const Target& t) {
  std::string id = DatabaseIdOf(t);
  Write(std::string(kGraphicsDrivers) + "Connectivity\\" + id + "^" + Hash(id));
}

void SaveConfiguration(const World& w) {
  std::string set;
  for (const auto& p : w.active)
    if (const Target* t = FindTarget(w, p.adapter, p.target)) set += (set.empty() ? "" : "+") + DatabaseIdOf(*t);
  if (set.empty()) return;
  Write(std::string(kGraphicsDrivers) + "Configuration\\" + set + "^" + Hash(set));
}

}  // namespace w32::sim::display
