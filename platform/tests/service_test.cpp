// The service manager's database and rights in one process (starting a service as its own
// process is shown by the watchdog's session test), privileges and user environment blocks.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/sim_root.h"
#include "w32/ctl/process.h"
#include "w32/ctl/service.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/service.h"
#include "w32/token.h"
#include "w32/userenv.h"

using namespace w32;

namespace {

class Scm : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Token admin;
    admin.elevated = true;
    ctl::Processes::setToken(GetCurrentProcessId(), admin);
  }
  testsupport::ScopedSimRoot root_;
};

TEST_F(Scm, EntriesAreCreatedOpenedAndDeletedWithWindowsErrors) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(OpenServiceW(m, u"Svc", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE s = CreateServiceW(m, u"Svc", u"A Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"\"C:\\S\\svc.exe\"", nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CreateServiceW(m, u"SVC", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, u"x", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  std::u16string text = u"Does things.";
  SERVICE_DESCRIPTIONW d{text.data()};
  EXPECT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d));
  EXPECT_EQ(ctl::Services::service(u"svc").value("description", ""), "Does things.");

  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(s, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_TRUE(DeleteService(s));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(OpenServiceW(m, u"Svc", SERVICE_QUERY_STATUS), nullptr);  // stopped and deleted: gone
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_FALSE(CloseServiceHandle(s));
  EXPECT_TRUE(CloseServiceHandle(m));
}

TEST_F(Scm, ChangingNeedsElevationAndTheDispatcherNeedsTheManager) {
  ctl::Processes::setToken(GetCurrentProcessId(), ctl::Token{});
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(m, nullptr);
  CloseServiceHandle(m);

  std::u16string name = u"Svc";
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Svc", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
}

TEST_F(Scm, PrivilegesAreRecordedAndOnlyHeldOnesAssigned) {
  LUID debug{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &debug));
  EXPECT_EQ(debug.LowPart, 20u);
  LUID none{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &none));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

  auto adjust = [&](DWORD access) {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
    TOKEN_PRIVILEGES p{1, {{debug, SE_PRIVILEGE_ENABLED}}};
    const BOOL ok = AdjustTokenPrivileges(token, FALSE, &p, sizeof p, nullptr, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(token);
    return std::make_pair(ok, err);
  };
  EXPECT_EQ(adjust(TOKEN_QUERY), std::make_pair(FALSE, ERROR_ACCESS_DENIED));
  EXPECT_EQ(adjust(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY), std::make_pair(TRUE, DWORD{ERROR_SUCCESS}));
  EXPECT_TRUE(ctl::Processes::record(GetCurrentProcessId())->at("privileges").value("SeDebugPrivilege", false));
  ctl::Processes::setToken(GetCurrentProcessId(), ctl::Token{});
  EXPECT_EQ(adjust(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY), std::make_pair(TRUE, ERROR_NOT_ALL_ASSIGNED));
}

TEST_F(Scm, AnEnvironmentBlockIsTheTokenUsersOwn) {
  ctl::Token system;
  system.user = "S-1-5-18";
  ctl::Processes::setToken(GetCurrentProcessId(), system);
  HANDLE user = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &user));
  LPVOID block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, user, FALSE));
  std::vector<std::u16string> entries;
  for (auto* p = static_cast<const char16_t*>(block); *p; p += std::char_traits<char16_t>::length(p) + 1)
    entries.emplace_back(p);
  EXPECT_NE(std::find(entries.begin(), entries.end(), u"USERPROFILE=C:\\Users\\User"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), u"USERNAME=User"), entries.end());
  EXPECT_TRUE(DestroyEnvironmentBlock(block));
  EXPECT_FALSE(CreateEnvironmentBlock(&block, reinterpret_cast<HANDLE>(0x1234), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(user);
}

}  // namespace
