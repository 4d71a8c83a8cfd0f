// Named pipes: message boundaries, instance states, the DACL checked at the client's open, the
// overlapped forms and the flush; and the ACL building the pipe's descriptor uses.
#include <gtest/gtest.h>

#include <algorithm>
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

// A client's open is its connection, as it completes the server's wait at once: it counts then, in
// the order the clients came, even when the server ends the instance without serving it.
TEST_F(Pipes, AConnectionCountsAtTheClientsOpen) {
  HANDLE server = Server();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = Client();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ctl::Pipes::connections(kName), std::vector<DWORD>{GetCurrentProcessId()});
  EXPECT_EQ(ctl::Pipes::instance(kName)["instances"][0]["connections"], nlohmann::json::array({GetCurrentProcessId()}));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(client, "Stop", 4, &n, nullptr));
  CloseHandle(server);  // never connected on its side
  char buf[8];
  EXPECT_FALSE(ReadFile(client, buf, sizeof buf, &n, nullptr));
  CloseHandle(client);
  EXPECT_EQ(ctl::Pipes::connections(kName), std::vector<DWORD>{GetCurrentProcessId()});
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

// The DACL the watchdog gives its pipe: the console user may read and write, the system anything.
struct UserAndSystemDacl {
  UserAndSystemDacl() {
    const std::string sddl = std::string("D:(A;;0x12019f;;;") + sim::kDefaultUserSid + ")(A;;FA;;;SY)";
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    sa.lpSecurityDescriptor = sd;
  }
  ~UserAndSystemDacl() { LocalFree(sd); }
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

HANDLE Instance(DWORD maxInstances, const SECURITY_ATTRIBUTES* sa = nullptr, DWORD flags = 0) {
  return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | flags,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, maxInstances, 512, 512, 0, sa);
}

ctl::Token UserToken(const std::string& sid, DWORD session) {
  ctl::Token t;
  t.user = sid;
  t.session = session;
  return t;
}

// As on Windows: the first instance makes the pipe, its DACL and limit decide on every later one.
TEST_F(Pipes, FurtherInstancesNeedTheFirstsDaclAndAPlaceUnderItsLimit) {
  const ctl::Token system = [] {
    ctl::Token t;
    t.user = sim::kLocalSystemSid;
    t.elevated = true;
    t.session = 0;
    return t;
  }();
  const ctl::Token console = UserToken(sim::kDefaultUserSid, 1);
  const ctl::Token stranger = UserToken("S-1-5-21-1-2-3-1002", 2);
  UserAndSystemDacl dacl;
  ctl::Processes::setToken(GetCurrentProcessId(), system);
  HANDLE first = Instance(3, &dacl.sa, FILE_FLAG_FIRST_PIPE_INSTANCE);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ctl::Pipes::instance(kName).value("maxInstances", 0u), 3u);

  struct Case {
    const char* what;
    ctl::Token token;
    DWORD flags;
    DWORD error;  // ERROR_SUCCESS: an instance is made
  };
  const std::vector<Case> cases = {
      {"another user", stranger, 0, ERROR_ACCESS_DENIED},
      {"another user, first instance", stranger, FILE_FLAG_FIRST_PIPE_INSTANCE, ERROR_ACCESS_DENIED},
      {"the system, first instance", system, FILE_FLAG_FIRST_PIPE_INSTANCE, ERROR_ACCESS_DENIED},
      // FILE_GENERIC_WRITE holds FILE_CREATE_PIPE_INSTANCE's bit: the console user may add one.
      {"the console user", console, 0, ERROR_SUCCESS},
      {"the system", system, 0, ERROR_SUCCESS},
      {"the system beyond the limit", system, 0, ERROR_PIPE_BUSY},
      {"another user beyond the limit", stranger, 0, ERROR_ACCESS_DENIED},
  };
  std::vector<HANDLE> made;
  for (const auto& c : cases) {
    ctl::Processes::setToken(GetCurrentProcessId(), c.token);
    // A later instance's own descriptor (here none: everyone could read) changes nothing.
    HANDLE h = Instance(PIPE_UNLIMITED_INSTANCES, nullptr, c.flags);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.what << ": " << GetLastError();
      made.push_back(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
  const auto pipe = ctl::Pipes::instance(kName);
  EXPECT_EQ(pipe.value("sddl", ""), std::string("D:(A;;0x12019f;;;") + sim::kDefaultUserSid + ")(A;;FA;;;SY)");
  ASSERT_EQ(pipe["instances"].size(), 3u);

  // Clients: the first DACL still decides; each takes a listening instance until none is left.
  ctl::Processes::setToken(GetCurrentProcessId(), stranger);
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ctl::Processes::setToken(GetCurrentProcessId(), console);
  std::vector<HANDLE> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Client());
    EXPECT_NE(clients.back(), INVALID_HANDLE_VALUE) << i;
  }
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_EQ(ctl::Pipes::instance(kName).value("state", ""), "connected");
  // Each client reaches the instance it took.
  std::vector<HANDLE> servers{first, made[0], made[1]};
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_FALSE(ConnectNamedPipe(servers[i], nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(servers[i], &pid));
    DWORD n = 0;
    const std::string text = "to " + std::to_string(i);
    ASSERT_TRUE(WriteFile(servers[i], text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  }
  std::vector<std::string> got;
  for (HANDLE c : clients) {
    char buf[16];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(c, buf, sizeof buf, &n, nullptr));
    got.emplace_back(buf, n);
    CloseHandle(c);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"to 0", "to 1", "to 2"}));

  // The name lasts while any instance does; after the last, anyone may make it anew.
  CloseHandle(first);
  CloseHandle(made[0]);
  ctl::Processes::setToken(GetCurrentProcessId(), stranger);
  EXPECT_EQ(Instance(1, nullptr, FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(made[1]);
  EXPECT_TRUE(ctl::Pipes::instance(kName).is_null());
  HANDLE squatter = Instance(1, nullptr, FILE_FLAG_FIRST_PIPE_INSTANCE);
  EXPECT_NE(squatter, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ctl::Pipes::instance(kName).value("serverPid", 0u), GetCurrentProcessId());
  CloseHandle(squatter);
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
  // A read with a message waiting completes at once; so does one whose client has gone.
  ASSERT_TRUE(WriteFile(client, "ping", 4, &n, nullptr));
  ResetEvent(event);
  n = 0;
  EXPECT_TRUE(ReadFile(server, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(n, 4u);
  ASSERT_TRUE(WriteFile(client, "a longer one", 12, &n, nullptr));
  EXPECT_FALSE(ReadFile(server, buf, 4, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_TRUE(ReadFile(server, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "nger one");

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

// A message written before a pending read is cancelled completed that read on Windows when it
// came: the cancel never loses it, however it falls against the read's own wake.
TEST_F(Pipes, AReadCancelledAfterItsMessageCameCompletesWithIt) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int aborted = 0;
  for (int round = 0; round < 500; ++round) {
    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    char buf[16];
    ASSERT_FALSE(ReadFile(server, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(WriteFile(client, "ping", 4, &n, nullptr));
    CancelIoEx(server, &ov);
    if (GetOverlappedResult(server, &ov, &n, TRUE)) {
      EXPECT_EQ(std::string(buf, n), "ping");
    } else {
      ++aborted;
      EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
    CloseHandle(client);
    CloseHandle(server);
  }
  EXPECT_EQ(aborted, 0);
  CloseHandle(event);
}

}  // namespace
