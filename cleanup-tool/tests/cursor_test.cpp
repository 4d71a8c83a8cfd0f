// The cleanup's cursor step over the user's registry: a backup goes back and is deleted only once
// written; without one only the session's 64 px becomes 32 and any other size is left alone.
#include <gtest/gtest.h>

#include "fixture.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/shell.h"
#include "w32/registry.h"
#include "w32/shell.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

using Cursor = Machine;

std::optional<w32::DWORD> Value(const char16_t* name) {
  w32::DWORD v = 0, size = sizeof v;
  if (w32::RegGetValueW(w32::HKEY_CURRENT_USER, u"Control Panel\\Cursors", name, w32::RRF_RT_REG_DWORD, nullptr, &v,
                        &size) != 0)
    return std::nullopt;
  return v;
}

TEST_F(Cursor, TheResetKeepsTheUsersSize) {
  struct Case {
    const char* name;
    std::optional<int> size, backup;
    bool failWrite;
    std::optional<w32::DWORD> sizeAfter, backupAfter;
    bool writes;  // anything written to Control Panel\Cursors, and the cursors reloaded
  };
  const std::vector<Case> cases = {
      {"backup after a crash", 64, 128, false, 128, std::nullopt, true},
      {"no backup, the session's size", 64, std::nullopt, false, 32, std::nullopt, true},
      {"no backup after a staged close", 128, std::nullopt, false, 128, std::nullopt, false},
      {"no backup, a small size", 48, std::nullopt, false, 48, std::nullopt, false},
      {"a failing write keeps the backup", 64, 128, true, 64, 128, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w32::HKEY root = nullptr;
    w32::RegOpenKeyExW(w32::HKEY_CURRENT_USER, u"Control Panel", 0, w32::KEY_ALL_ACCESS, &root);
    if (root) {
      w32::RegDeleteTreeW(root, u"Cursors");
      w32::RegCloseKey(root);
    }
    std::string values;
    if (c.size) values += "\"CursorBaseSize\": {\"REG_DWORD\": " + std::to_string(*c.size) + "}";
    if (c.backup) values += ", \"CursorBaseSizeBackup\": {\"REG_DWORD\": " + std::to_string(*c.backup) + "}";
    w32::ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Cursors\": {" + values + "}}");
    w32::ctl::Registry::clearJournal();
    w32::ctl::Shell::clearJournal();
    w32::ctl::Inject::clear();
    if (c.failWrite) w32::ctl::Registry::fail("RegSetValueExW", "Cursors", w32::ERROR_ACCESS_DENIED);
    VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false);
    EXPECT_EQ(Value(u"CursorBaseSize"), c.sizeAfter);
    EXPECT_EQ(Value(u"CursorBaseSizeBackup"), c.backupAfter);
    bool wrote = false;
    for (const auto& line : w32::ctl::Registry::journal()) wrote = wrote || line.find("Cursors") != std::string::npos;
    bool reloaded = false;
    for (const auto& call : w32::ctl::Shell::spiCalls()) reloaded = reloaded || call.action == w32::SPI_SETCURSORS;
    EXPECT_EQ(wrote && reloaded, c.writes);
    if (!c.writes) {
      EXPECT_FALSE(reloaded);
    }
  }
}

}  // namespace
}  // namespace zelmor::testing
