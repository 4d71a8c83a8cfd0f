#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include <unistd.h>

#include "w32/ctl/com.h"
#include "w32/ctl/files.h"
#include "w32/ctl/process.h"
#include "w32/ctl/inject.h"
#include "w32/environment.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/knownfolders.h"

using namespace w32;

namespace {

std::u16string Known(const GUID& id, HRESULT* hr = nullptr) {
  LPWSTR p = nullptr;
  HRESULT r = SHGetKnownFolderPath(id, 0, nullptr, &p);
  if (hr) *hr = r;
  std::u16string out = p ? p : u"";
  CoTaskMemFree(p);
  return out;
}

TEST(KnownFolders, PathsOfTheConsoleUser) {
  testsupport::ScopedSimRoot root;
  auto live = ctl::Com::liveTaskMemBlocks();
  EXPECT_EQ(Known(FOLDERID_LocalAppDataLow), u"C:\\Users\\User\\AppData\\LocalLow");
  EXPECT_EQ(Known(FOLDERID_LocalAppData), u"C:\\Users\\User\\AppData\\Local");
  EXPECT_EQ(Known(FOLDERID_RoamingAppData), u"C:\\Users\\User\\AppData\\Roaming");
  EXPECT_EQ(Known(FOLDERID_ProgramData), u"C:\\ProgramData");
  EXPECT_EQ(Known(FOLDERID_ProgramFiles), u"C:\\Program Files");
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "fs" / "c" / "Users" / "User" / "AppData" / "LocalLow"));
  EXPECT_EQ(ctl::Com::liveTaskMemBlocks(), live);

  ctl::Environment::nameUser("S-1-5-21-1-2-3-1002", "alice");
  ctl::Token alice;
  alice.user = "S-1-5-21-1-2-3-1002";
  ctl::Processes::setToken(static_cast<DWORD>(::getpid()), alice);
  EXPECT_EQ(Known(FOLDERID_LocalAppDataLow), u"C:\\Users\\alice\\AppData\\LocalLow");
}

TEST(KnownFolders, FailuresAndMapping) {
  testsupport::ScopedSimRoot root;
  HRESULT hr = S_OK;
  EXPECT_EQ(Known(GuidFromString("{00000000-0000-0000-0000-000000000001}"), &hr), u"");
  EXPECT_EQ(hr, E_INVALIDARG);
  auto id = ctl::Files::failKnownFolder(FOLDERID_LocalAppDataLow, E_FAIL);
  LPWSTR p = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Known(FOLDERID_ProgramData), u"C:\\ProgramData");  // only the armed folder fails
  ctl::Inject::disarm(id);
  ctl::Files::mapKnownFolder(FOLDERID_ProgramData, u"D:\\Shared");
  EXPECT_EQ(Known(FOLDERID_ProgramData), u"D:\\Shared");
}

TEST(TempPath, EndsInABackslashAndKeepsTheBufferProtocol) {
  testsupport::ScopedSimRoot root;
  char16_t buf[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buf);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\Users\\User\\AppData\\Local\\Temp\\");
  EXPECT_EQ(GetTempPathW(5, buf), n + 1);
  ASSERT_TRUE(SetEnvironmentVariableW(u"tmp", u"C:\\T"));
  n = GetTempPathW(MAX_PATH, buf);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\T\\");
  ctl::Environment::clearProcessOverrides();
}

TEST(Environment, WindowsViewIgnoresCaseAndComesFromTheMachine) {
  testsupport::ScopedSimRoot root;
  char16_t buf[512];
  DWORD n = GetEnvironmentVariableW(u"pathext", buf, 512);
  EXPECT_EQ(std::u16string(buf, n), u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  ctl::Environment::setMachineVariable("PATH", "C:\\Tools;C:\\Windows\\system32");
  n = GetEnvironmentVariableW(u"Path", buf, 512);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\Tools;C:\\Windows\\system32");
  // Size protocol: the size with the NUL when short.
  EXPECT_EQ(GetEnvironmentVariableW(u"PATH", buf, 3), n + 1);
  EXPECT_EQ(GetEnvironmentVariableW(u"PATH", nullptr, 0), n + 1);
  char narrow[64];
  DWORD an = GetEnvironmentVariableA("userprofile", narrow, sizeof narrow);
  EXPECT_EQ(std::string(narrow, an), "C:\\Users\\User");
  // Other variables pass through from the real environment, ignoring case.
  ::setenv("VL_CORE_TEST_VAR", "from linux", 1);
  n = GetEnvironmentVariableW(u"vl_core_test_var", buf, 512);
  EXPECT_EQ(std::u16string(buf, n), u"from linux");
  ::unsetenv("VL_CORE_TEST_VAR");
  EXPECT_EQ(GetEnvironmentVariableW(u"VL_NOT_THERE", buf, 512), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(Environment, SetAndDeleteInTheProcess) {
  testsupport::ScopedSimRoot root;
  char16_t buf[64];
  ASSERT_TRUE(SetEnvironmentVariableW(u"Virelith_Mode", u"demo"));
  DWORD n = GetEnvironmentVariableW(u"VIRELITH_MODE", buf, 64);
  EXPECT_EQ(std::u16string(buf, n), u"demo");
  ASSERT_TRUE(SetEnvironmentVariableW(u"PATH", u"C:\\Only"));
  n = GetEnvironmentVariableW(u"path", buf, 64);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\Only");
  EXPECT_STRNE(std::getenv("PATH"), "C:\\Only");  // the Linux PATH stays usable
  bool seen = false;
  for (auto& [k, v] : sim::EnvironmentView())
    if (k == u"Virelith_Mode") seen = v == u"demo";
  EXPECT_TRUE(seen);
  ASSERT_TRUE(SetEnvironmentVariableW(u"virelith_mode", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(u"Virelith_Mode", buf, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ctl::Environment::clearProcessOverrides();
  n = GetEnvironmentVariableW(u"path", buf, 64);
  EXPECT_GT(n, 0u);
}

}  // namespace
