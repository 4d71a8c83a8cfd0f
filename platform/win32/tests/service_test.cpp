// The watchdog under Wine's service manager: "Vigilor install", a start through the service
// manager, the client's pipe messages (the staged close, and commands that are answered), a stop
// and "Vigilor uninstall", each step read back with Win32.
#include <gtest/gtest.h>

#include "wine_support.h"

namespace {

constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Vigilor";

std::wstring LogPath() { return wine::KnownFolder(L"ProgramData") + L"\\Quorvane\\Vigilor\\vigilor.log"; }

DWORD ServiceState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Leaves no service behind, whichever way the test ends (and finds none left over at its start).
class ServiceGuard {
 public:
  ServiceGuard() { Remove(); }
  ~ServiceGuard() { Remove(); }

 private:
  static void Remove() {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return;
    if (SC_HANDLE service = ::OpenServiceW(scm, L"Vigilor", SERVICE_ALL_ACCESS)) {
      SERVICE_STATUS status{};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      testsupport::Eventually([&] { return ServiceState(service) == SERVICE_STOPPED; }, wine::kGuard);
      ::DeleteService(service);
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(scm);
  }
};

class Watchdog : public ::testing::Test {
 protected:
  std::wstring vigilor_ = wine::Deliverable(L"Vigilor.exe");
  std::wstring client_ = wine::TestProgram(L"win32_pipe_client.exe");
  ServiceGuard guard_;

  DWORD Client(const std::wstring& arguments) { return wine::Run(wine::Quoted(client_) + L" " + arguments); }

  bool LogShows(const std::string& line) {
    return testsupport::Eventually([&] { return wine::ReadFileText(LogPath()).find(line) != std::string::npos; },
                                   wine::kGuard);
  }
};

TEST_F(Watchdog, InstallsRunsAnswersItsPipeStopsAndUninstalls) {
  // Install: the service key and the service manager's entry.
  ASSERT_EQ(wine::Run(wine::Quoted(vigilor_) + L" install"), 0u);
  ASSERT_TRUE(wine::KeyExists(HKEY_LOCAL_MACHINE, kServiceKey));
  wchar_t image[MAX_PATH * 2] = {};
  DWORD size = sizeof image;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, L"ImagePath", RRF_RT_REG_SZ, nullptr, image, &size),
            ERROR_SUCCESS);
  EXPECT_NE(std::wstring(image).find(L"Vigilor.exe"), std::wstring::npos);
  DWORD start = 0;
  ASSERT_EQ(wine::ReadDword(HKEY_LOCAL_MACHINE, kServiceKey, L"Start", start), ERROR_SUCCESS);
  EXPECT_EQ(start, static_cast<DWORD>(SERVICE_AUTO_START));
  // A second install finds the name in use (ERROR_SERVICE_EXISTS) and says so.
  EXPECT_EQ(wine::Run(wine::Quoted(vigilor_) + L" install"), 1u);
  EXPECT_TRUE(LogShows("no service: 1073"));

  // Start through the service manager.
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE service = ::OpenServiceW(scm, L"Vigilor", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(::StartServiceW(service, 0, nullptr) || ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(testsupport::Eventually([&] { return ServiceState(service) == SERVICE_RUNNING; }, wine::kGuard));
  ASSERT_TRUE(LogShows("creating named pipe \\\\.\\pipe\\Vigilor"));

  // The staged close: messages without an answer, each taken from the pipe client's own process.
  EXPECT_EQ(Client(L"ShutdownStarting --data UserQuit"), 0u);
  EXPECT_TRUE(LogShows("ShutdownStarting: pid="));
  EXPECT_TRUE(LogShows("NotifyShutdownStarting: trigger=UserQuit"));
  EXPECT_EQ(Client(L"ShutdownProgress --data PRE_QUIT"), 0u);
  EXPECT_TRUE(LogShows("ShutdownProgress: stage=PRE_QUIT"));
  EXPECT_EQ(Client(L"ClosingVirelith --data UserQuit"), 0u);
  EXPECT_TRUE(LogShows("SetPendingCleanClose: pid="));
  // A message claiming another process's id is refused: the pipe tells the server who sent it.
  EXPECT_EQ(Client(L"ShutdownStarting --data Forged --pid 4"), 0u);
  EXPECT_TRUE(LogShows("ShutdownStarting refused: ProcessId 4 is not the pipe client's process"));

  // Commands with an answer: no client is monitored and no display helper is installed here, so
  // both are answered "ERR", each for its own reason.
  EXPECT_EQ(Client(L"RestartVirelith --data {} --reply"), 1u);
  EXPECT_TRUE(LogShows("RestartVirelith rejected: no monitored Virelith process"));
  EXPECT_TRUE(LogShows("Restart acknowledgment sent: ERR"));
  EXPECT_EQ(Client(L"CycleGlassesUSB --reply"), 1u);
  EXPECT_TRUE(LogShows("[CycleGlassesUSB] Helper not found"));
  EXPECT_TRUE(LogShows("CycleGlassesUSB result sent: ERR"));

  // Stop through the service manager: the state read back is STOPPED (not only the control's
  // answer, which Wine's "net stop" reports as success while the service still runs).
  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(testsupport::Eventually([&] { return ServiceState(service) == SERVICE_STOPPED; }, wine::kGuard));
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(scm);

  // Uninstall: no service key and no service manager entry.
  EXPECT_EQ(wine::Run(wine::Quoted(vigilor_) + L" uninstall"), 0u);
  EXPECT_TRUE(testsupport::Eventually([&] { return !wine::KeyExists(HKEY_LOCAL_MACHINE, kServiceKey); }, wine::kGuard));
  scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(::OpenServiceW(scm, L"Vigilor", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  ::CloseServiceHandle(scm);
}

}  // namespace
