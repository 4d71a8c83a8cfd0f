// Named pipes: message boundaries, instance states, the DACL checked at the client's open, the
// overlapped forms and the flush; and the ACL building the pipe's descriptor uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/sim_root.h"
#include "w32/ctl/pipe.h"
#include "w32/ctl/process.h"
#include "w32/errors.h"
#include "w32/pipe.h"
#include "w32/process.h"
#include "w32/security.h"
#include "w32/sync.h"

using namespace w32;
using namespace std::chrono_literals;

namespace {

constexpr char16_t kName[] = u"\\\\.\\pipe\\Test.Pipe";

HANDLE Server(const SECURITY_ATTRIBUTES* sa = nullptr, DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED) {
  return CreateNamedPipeW(kName, mode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          1, 512, 512, 0, sa);
}
HANDLE Client() {
  return CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

class Pipes : public ::testing::Test {
 protected:
  testsupport::ScopedSimRoot root_;
};

TEST_F(Pipes, MessagesKeepTheirBoundariesAndALongOneIsReadInParts) {
  HANDLE server = Server();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = Client();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(pid, GetCurrentProcessId());

  DWORD n = 0;
  ASSERT_TRUE(WriteFile(client, "first", 5, &n, nullptr));
  ASSERT_TRUE(WriteFile(client, "second message", 14, &n, nullptr));
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "first");
  EXPECT_FALSE(ReadFile(server, buf, 6, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(buf, n), "second");
  ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), " message");

  // The reply's flush returns once the client has read it.
  ASSERT_TRUE(WriteFile(server, "OK", 2, &n, nullptr));
  std::atomic<bool> flushed{false};
  std::thread flush([&] {
    EXPECT_TRUE(FlushFileBuffers(server));
    flushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(flushed);
  ASSERT_TRUE(ReadFile(client, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "OK");
  flush.join();

  CloseHandle(client);
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(server);
}

TEST_F(Pipes, OneInstanceAtATime) {
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE server = Server();
  EXPECT_EQ(Server(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  HANDLE first = Client();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_EQ(ctl::Pipes::instance(kName).value("state", ""), "connected");
  // The server's connect after the client's open takes that client; the instance stays busy.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_EQ(ctl::Pipes::instance(kName).value("state", ""), "connected");
  DisconnectNamedPipe(server);
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);  // disconnected until the next connect
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(first);
  CloseHandle(server);
  EXPECT_TRUE(ctl::Pipes::instance(kName).is_null());
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ctl::Pipes::connections(kName), std::vector<DWORD>{GetCurrentProcessId()});
}

// A client that opens the instance before the server's connect is the one the connect takes:
// however another client's open falls against that connect, it finds the instance busy.
TEST_F(Pipes, AServerConnectingLateKeepsTheInstanceBusyForASecondClient) {
  for (int round = 0; round < 200; ++round) {
    HANDLE server = Server(nullptr, PIPE_ACCESS_DUPLEX);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE first = Client();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    std::atomic<bool> connected{false};
    std::thread connect([&] {
      EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
      connected = true;
    });
    int seconds = 0;
    while (!connected) {
      HANDLE second = Client();
      if (second != INVALID_HANDLE_VALUE) {
        ++seconds;
        CloseHandle(second);
      }
    }
    connect.join();
    EXPECT_EQ(seconds, 0) << "round " << round;
    CloseHandle(first);
    CloseHandle(server);
    if (seconds) break;
  }
}

TEST_F(Pipes, TheDaclIsCheckedAtTheClientsOpen) {
  // Built as the watchdog builds it: the user with read/write, the system with everything.
  PSID system = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &system));
  BYTE user[SECURITY_MAX_SID_SIZE];
  DWORD userSize = 0;
  EXPECT_FALSE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, nullptr, &userSize));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(userSize, 16u);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, user, &userSize));
  const DWORD aclSize = 24 + GetLengthSid(user) + GetLengthSid(system);
  EXPECT_EQ(aclSize, 24u + 16u + 12u);
  std::vector<BYTE> aclBytes(aclSize);
  auto* acl = reinterpret_cast<ACL*>(aclBytes.data());
  // Exactly that size: one byte less has no room for the second entry.
  ASSERT_TRUE(InitializeAcl(acl, aclSize - 4, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x12019F, user));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  ASSERT_TRUE(InitializeAcl(acl, aclSize, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x12019F, user));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system));
  EXPECT_EQ(acl->AceCount, 2u);
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  BOOL present = FALSE, defaulted = TRUE;
  PACL back = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &back, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(back, acl);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE server = Server(&sa);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ctl::Pipes::instance(kName).value("sddl", ""), "D:(A;;0x12019f;;;BU)(A;;FA;;;SY)");
  FreeSid(system);

  // A user's token: read and write are granted, everything else is not.
  ctl::Token token;
  ctl::Processes::setToken(GetCurrentProcessId(), token);
  HANDLE all = CreateFileW(kName, 0x10000000 /* GENERIC_ALL */, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(all, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE rw = Client();
  EXPECT_NE(rw, INVALID_HANDLE_VALUE);
  CloseHandle(rw);
  CloseHandle(server);
  EXPECT_EQ(ctl::Pipes::connectRemote(kName), ERROR_FILE_NOT_FOUND);
}

TEST_F(Pipes, OverlappedWaitsCompleteOrAreCancelled) {
  HANDLE server = Server();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  HANDLE client = Client();
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));

  // A read nobody answers is cancelled; the next one still works.
  char buf[16];
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_TRUE(CancelIoEx(server, &ov));
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(CancelIoEx(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  ASSERT_TRUE(WriteFile(client, "ping", 4, &n, nullptr));
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, &ov));
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(std::string(buf, n), "ping");

  // A flush the client never reads returns when the server disconnects it.
  ASSERT_TRUE(WriteFile(server, "OK", 2, &n, nullptr));
  std::thread cut([&] {
    std::this_thread::sleep_for(20ms);
    DisconnectNamedPipe(server);
  });
  EXPECT_FALSE(FlushFileBuffers(server));
  cut.join();
  CloseHandle(client);
  CloseHandle(server);
  CloseHandle(event);
}

}  // namespace
