// The driver in the driver host program, driven from this (another) process: the control device
// over its socket, the shared display topology, and frames copied into a shared texture this
// process created.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver_fixture.h"
#include "testsupport/driver_host_process.h"
#include "testsupport/eventually.h"
#include "w32/ctl/process.h"
#include "w32/device.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sim/proc.h"
#include "w32/sim/root.h"
#include "w32/sync.h"

using namespace w32;
using namespace vddtest;
using json = nlohmann::json;

namespace {

constexpr LUID kIddLuid{0x0000A100, 0};

// ---- the host as a hostile or long-lived peer sees it ----------------------

namespace fs = std::filesystem;

std::size_t Entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Open descriptors and threads of a process.
std::pair<std::size_t, std::size_t> Resources(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  return {Entries(proc / "fd"), Entries(proc / "task")};
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendBytes(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n) {
    ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Exactly `n` bytes, within a real guard of 10 s; false on a closed connection or the guard.
bool ReceiveBytes(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    ssize_t k = recv(fd, b, n, 0);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// One reply line of the control socket (empty when none comes).
std::string ReceiveLine(int fd) {
  std::string line;
  char c;
  while (ReceiveBytes(fd, &c, 1) && c != '\n') line.push_back(c);
  return line;
}

std::string DeviceSocket() { return (w32::sim::Root() / "device" / "virelithvirtualdisplay").string(); }

// Started under the test's own sim root.
class HostProcess : public testsupport::DriverHostProcess {
 public:
  HostProcess() : DriverHostProcess(VDD_HOST_PATH, VDD_DRIVER_PATH) {}
};

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedMachineFolders();
    ctl::D3D11::SeedAdapter(kArcLuid, "GPU Arc B", 0x8086);
    ASSERT_TRUE(host_.Start(FileLimit()));
  }
  virtual rlim_t FileLimit() const { return 0; }
  void TearDown() override { host_.Stop(); }

  static HANDLE Open() {
    return CreateFileW(u"\\\\.\\VirelithVirtualDisplay", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }
  // One request per open, as the engine does.
  static BOOL Ioctl(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) {
    HANDLE h = Open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inLen, out, outLen, returned, nullptr);
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return ok;
  }
  static contract::DriverStatus Status() {
    contract::DriverStatus s{};
    DWORD got = 0;
    EXPECT_TRUE(Ioctl(contract::IOCTL_GET_STATUS, nullptr, 0, &s, sizeof s, &got));
    EXPECT_EQ(got, 52u);
    return s;
  }
  // The driver's monitors as any process sees them: paths whose target is named "IDD HDR".
  static std::vector<DISPLAYCONFIG_TARGET_DEVICE_NAME> VirtualMonitors() {
    std::vector<DISPLAYCONFIG_TARGET_DEVICE_NAME> out;
    UINT32 np = 0, nm = 0;
    if (GetDisplayConfigBufferSizes(QDC_ALL_PATHS, &np, &nm) != 0) return out;
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(std::max<UINT32>(np, 1));
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(std::max<UINT32>(nm, 1));
    if (QueryDisplayConfig(QDC_ALL_PATHS, &np, paths.data(), &nm, modes.data(), nullptr) != 0) return out;
    paths.resize(np);
    for (auto& p : paths) {
      DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
      name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
      name.header.size = sizeof name;
      name.header.adapterId = p.targetInfo.adapterId;
      name.header.id = p.targetInfo.id;
      if (DisplayConfigGetDeviceInfo(&name.header) != 0) continue;
      if (std::u16string(name.monitorFriendlyDeviceName) != u"IDD HDR") continue;
      bool seen = false;
      for (auto& o : out) seen |= o.header.id == name.header.id;
      if (!seen) out.push_back(name);
    }
    return out;
  }

  testsupport::ScopedSimRoot root_;
  HostProcess host_;
};

TEST_F(CrossProcessTest, ControlRequestsFromAnotherProcess) {
  // A fresh driver reports its initial count and no resolution.
  auto s = Status();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.monitors, 1u);
  EXPECT_EQ(s.swapChains, 0u);
  EXPECT_EQ(s.width, 0u);
  EXPECT_EQ(s.adapterLuid, kArcLuid);
  EXPECT_TRUE(VirtualMonitors().empty());

  // The engine's old 24-byte request: one monitor in mode 0.
  auto req = Request(1, kArcLuid, {{2880, 1800, 72}});
  DWORD got = 0;
  ASSERT_TRUE(Ioctl(contract::IOCTL_ENABLE_MONITOR, &req, 24, nullptr, 0, &got));
  EXPECT_TRUE(Logged("ENABLE_MONITOR: Buffer too small (24), using defaults"));
  auto monitors = VirtualMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_NE(std::u16string(monitors[0].monitorDevicePath).find(u"LNX0000"), std::u16string::npos);
  auto mode = ctl::display::CurrentModeOf(kIddLuid, monitors[0].header.id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (ctl::display::Mode{1920, 1080, 60}));

  req = Request(0, LUID{}, {});
  ASSERT_TRUE(Ioctl(contract::IOCTL_ENABLE_MONITOR, &req, sizeof req, nullptr, 0, &got));
  EXPECT_EQ(VirtualMonitors().size(), 1u);
  req = Request(20, LUID{}, {});
  ASSERT_TRUE(Ioctl(contract::IOCTL_ENABLE_MONITOR, &req, sizeof req, nullptr, 0, &got));
  EXPECT_EQ(VirtualMonitors().size(), 16u);
  EXPECT_EQ(Status().monitors, 16u);

  std::uint8_t small[51];
  EXPECT_FALSE(Ioctl(contract::IOCTL_GET_STATUS, nullptr, 0, small, sizeof small, &got));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);  // 0xC0000023
  EXPECT_EQ(got, 0u);
  for (DWORD code : {0x232008u, 0x232014u, 0x222000u}) {
    EXPECT_FALSE(Ioctl(code, nullptr, 0, nullptr, 0, &got)) << code;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION) << code;  // 0xC0000010
  }

  ASSERT_TRUE(Ioctl(contract::IOCTL_DISABLE_MONITOR, nullptr, 0, nullptr, 0, &got));
  EXPECT_TRUE(VirtualMonitors().empty());
  EXPECT_EQ(Status().monitors, 0u);
  // The host's journal names the process each request came from.
  const std::string line = "Request code=0x232004 pid=" + std::to_string(GetCurrentProcessId()) + " in=0 out=0 -> 0x00000000";
  const json journal = host_.Command({{"cmd", "journal"}});
  bool journaled = false;
  for (const auto& l : journal["lines"]) journaled = journaled || l.get<std::string>().find(line) != std::string::npos;
  EXPECT_TRUE(journaled) << line;
  EXPECT_FALSE(Ioctl(contract::IOCTL_DISABLE_MONITOR, nullptr, 0, nullptr, 0, &got));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(CrossProcessTest, FramesReachTheTextureThisProcessCreated) {
  auto req = Request(1, kArcLuid, {{1920, 1080, 60}});
  DWORD got = 0;
  ASSERT_TRUE(Ioctl(contract::IOCTL_ENABLE_MONITOR, &req, sizeof req, nullptr, 0, &got));
  ASSERT_EQ(host_.Command({{"cmd", "assign"}, {"connector", 0}})["status"], 0);
  // No texture yet: frames are taken and finished, nothing is copied.
  ASSERT_EQ(host_.Command({{"cmd", "present"}, {"connector", 0}, {"width", 64}, {"height", 32}, {"fill", {1, 2, 3, 255}}})["ok"], true);
  ASSERT_EQ(host_.Command({{"cmd", "waitFinished"}, {"connector", 0}, {"count", 1}})["ok"], true);
  EXPECT_EQ(Status().textures, 0u);

  // The engine's texture, then NOTIFY.
  ComPtr<ID3D11Device> dev;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                              D3D11_SDK_VERSION, dev.GetAddressOf(), nullptr, nullptr),
            S_OK);
  D3D11_TEXTURE2D_DESC d{64, 32, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                         D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0,
                         D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE};
  ComPtr<ID3D11Texture2D> tex;
  ASSERT_EQ(dev->CreateTexture2D(&d, nullptr, tex.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(tex.As(&res), S_OK);
  HANDLE shared = nullptr;
  ASSERT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                    u"Global\\VirelithDevozeVDD0", &shared),
            S_OK);
  std::uint8_t zeros[8] = {};
  ASSERT_TRUE(Ioctl(contract::IOCTL_NOTIFY_SHARED_TEXTURE, zeros, 8, nullptr, 0, &got));
  ASSERT_EQ(host_.Command({{"cmd", "present"}, {"connector", 0}, {"width", 64}, {"height", 32}, {"fill", {10, 20, 30, 255}}})["ok"], true);
  ASSERT_EQ(host_.Command({{"cmd", "waitFinished"}, {"connector", 0}, {"count", 2}})["ok"], true);
  EXPECT_TRUE(Logged("Driver: Successfully opened shared target texture Global\\VirelithDevozeVDD0"));

  auto pixelAt = [&](UINT x, UINT y) {
    D3D11_TEXTURE2D_DESC sd = d;
    sd.Usage = D3D11_USAGE_STAGING;
    sd.BindFlags = 0;
    sd.MiscFlags = 0;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> staging;
    EXPECT_EQ(dev->CreateTexture2D(&sd, nullptr, staging.GetAddressOf()), S_OK);
    ComPtr<ID3D11DeviceContext> ctx;
    dev->GetImmediateContext(ctx.GetAddressOf());
    ctx->CopyResource(staging.Get(), tex.Get());
    D3D11_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(ctx->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
    std::array<int, 4> c{};
    auto* p = static_cast<const std::uint8_t*>(m.pData) + y * m.RowPitch + x * 4;
    for (int i = 0; i < 4; ++i) c[i] = p[i];
    ctx->Unmap(staging.Get(), 0);
    return c;
  };
  EXPECT_EQ(pixelAt(0, 0), (std::array<int, 4>{10, 20, 30, 255}));
  EXPECT_EQ(pixelAt(63, 31), (std::array<int, 4>{10, 20, 30, 255}));
  auto s = Status();
  EXPECT_EQ(s.swapChains, 1u);
  EXPECT_EQ(s.textures, 1u);

  // A dirty rectangle: only its pixels change.
  ASSERT_EQ(host_.Command({{"cmd", "present"}, {"connector", 0}, {"width", 64}, {"height", 32}, {"fill", {50, 50, 50, 255}},
                           {"rects", {{4, 4, 8, 8, {200, 100, 0, 255}}}}, {"dirty", {{4, 4, 8, 8}}}})["ok"],
            true);
  ASSERT_EQ(host_.Command({{"cmd", "waitFinished"}, {"connector", 0}, {"count", 3}})["ok"], true);
  EXPECT_EQ(pixelAt(5, 5), (std::array<int, 4>{200, 100, 0, 255}));
  EXPECT_EQ(pixelAt(0, 0), (std::array<int, 4>{10, 20, 30, 255}));
  CloseHandle(shared);
}

TEST_F(CrossProcessTest, LowIntegrityAndNonInteractiveOpenersAreRefused) {
  auto self = static_cast<DWORD>(getpid());
  auto original = ctl::Processes::token(self);
  struct Case {
    const char* what;
    ctl::Token token;
    DWORD expected;
  };
  ctl::Token low = original;
  low.integrity = 0x1000;
  ctl::Token service = original;
  service.user = "S-1-5-20";  // NetworkService in session 0
  service.session = 0;
  ctl::Token system = original;
  system.user = "S-1-5-18";
  system.session = 0;
  system.integrity = 0x4000;
  const Case cases[] = {
      {"low integrity", low, ERROR_ACCESS_DENIED},
      {"non-interactive service", service, ERROR_ACCESS_DENIED},
      {"LocalSystem", system, ERROR_SUCCESS},
      {"the console user", original, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    ctl::Processes::setToken(self, c.token);
    HANDLE h = Open();
    EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS, c.expected) << c.what;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  ctl::Processes::setToken(self, original);
}

TEST_F(CrossProcessTest, NoHostMeansNoDevice) {
  host_.Stop();
  HANDLE h = Open();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- a host that serves hostile and long-lived peers ------------------------

class HostUnderALowDescriptorLimit : public CrossProcessTest {
 protected:
  rlim_t FileLimit() const override { return 256; }
};

TEST_F(HostUnderALowDescriptorLimit, ThousandsOfSequentialRequestsLeaveNothingBehind) {
  const auto idle = Resources(host_.pid());
  auto statusAnswered = [] {
    contract::DriverStatus s{};
    DWORD got = 0;
    return Ioctl(contract::IOCTL_GET_STATUS, nullptr, 0, &s, sizeof s, &got) && got == 52u;
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(statusAnswered()) << i;
  EXPECT_TRUE(testsupport::Eventually([&] { return Resources(host_.pid()) == idle; }));
  int failed = 0;
  for (int i = 0; i < 5000; ++i) failed += statusAnswered() ? 0 : 1;
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return Resources(host_.pid()) == idle; }))
      << Resources(host_.pid()).first << " descriptors, " << Resources(host_.pid()).second << " threads; idle "
      << idle.first << ", " << idle.second;
}

TEST_F(CrossProcessTest, PeerChosenSizesAreRefusedBeforeAnyAllocation) {
  const long before = ResidentKb(host_.pid());
  ASSERT_GT(before, 0);
  struct Case {
    const char* what;
    std::uint32_t input, output;
  };
  const Case cases[] = {{"1 GiB of input announced", 1u << 30, 0}, {"1 GiB of output offered", 0, 1u << 30}};
  std::vector<int> open;  // held until the memory is read
  for (const auto& c : cases) {
    int fd = ConnectTo(DeviceSocket());
    ASSERT_GE(fd, 0) << c.what;
    open.push_back(fd);
    const std::uint32_t head[3] = {contract::IOCTL_GET_STATUS, c.input, c.output};
    ASSERT_TRUE(SendBytes(fd, head, sizeof head)) << c.what;
    std::uint8_t reply[12];
    ASSERT_TRUE(ReceiveBytes(fd, reply, sizeof reply)) << c.what;
    NTSTATUS status;
    std::memcpy(&status, reply, 4);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << c.what;
  }
  EXPECT_LT(ResidentKb(host_.pid()) - before, 8 * 1024);
  for (int fd : open) close(fd);

  // Through the handle: the caller sees ERROR_INVALID_PARAMETER, and the next request is answered.
  std::vector<std::uint8_t> big(128 * 1024);
  DWORD got = 7;
  EXPECT_FALSE(Ioctl(contract::IOCTL_GET_STATUS, nullptr, 0, big.data(), static_cast<DWORD>(big.size()), &got));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(Ioctl(contract::IOCTL_ENABLE_MONITOR, big.data(), static_cast<DWORD>(big.size()), nullptr, 0, &got));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Status().version, 1u);
}

TEST_F(CrossProcessTest, BadControlLinesAreAnsweredAndTheHostGoesOn) {
  const std::string cases[] = {
      "\xff\xfe",
      "{\"cmd\": \"\xc3\x28\"}",
      "",
      "not json",
      "[1, 2]",
      "{\"cmd\": 5}",
      "{\"cmd\": \"no such command\"}",
      "{\"cmd\": \"present\", \"connector\": 0, \"width\": 2147483648, \"height\": 2147483648, \"fill\": [1, 2, 3, 255]}",
      "{\"cmd\": \"present\", \"connector\": 0, \"width\": 16385, \"height\": 1, \"fill\": [1, 2, 3, 255]}",
      "{\"cmd\": \"present\", \"connector\": 0, \"width\": -1, \"height\": 1}",
      "{\"cmd\": \"present\", \"connector\": 0, \"width\": 4, \"height\": 4, \"fill\": [1]}",
      std::string(2 << 20, 'x'),
  };
  int fd = ConnectTo(DriverHost::ControlSocketPath());
  ASSERT_GE(fd, 0);
  for (const auto& line : cases) {
    const std::string what = line.substr(0, 60);
    ASSERT_TRUE(SendBytes(fd, (line + "\n").data(), line.size() + 1)) << what;
    const std::string reply = ReceiveLine(fd);
    ASSERT_FALSE(reply.empty()) << what;
    const json j = json::parse(reply, nullptr, false);
    ASSERT_TRUE(j.is_object()) << reply;
    EXPECT_TRUE(j.contains("error")) << what << ": " << reply;
  }
  // A line without end is not kept whole (each send returns once the host has read most of it).
  const long before = ResidentKb(host_.pid());
  const std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(SendBytes(fd, chunk.data(), chunk.size()));
  EXPECT_LT(ResidentKb(host_.pid()) - before, 8 * 1024);
  ASSERT_TRUE(SendBytes(fd, "\n", 1));
  EXPECT_EQ(json::parse(ReceiveLine(fd), nullptr, false).value("error", ""), "line too long");
  // The same connection and a new one are still served.
  const std::string monitors = "{\"cmd\": \"monitors\"}\n";
  ASSERT_TRUE(SendBytes(fd, monitors.data(), monitors.size()));
  EXPECT_TRUE(json::parse(ReceiveLine(fd), nullptr, false).contains("monitors"));
  close(fd);
  EXPECT_TRUE(host_.Command({{"cmd", "monitors"}}).contains("monitors"));
}

TEST_F(CrossProcessTest, OnlyTheHostsOwnUserMayCommandIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run a peer as another user";
  // Another user's process that can reach the socket.
  ASSERT_EQ(chmod(DriverHost::ControlSocketPath().c_str(), 0777), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = ConnectTo(DriverHost::ControlSocketPath());
    if (fd < 0) _exit(4);
    const std::string stop = "{\"cmd\": \"stop\"}\n";
    SendBytes(fd, stop.data(), stop.size());
    _exit(ReceiveLine(fd).empty() ? 0 : 5);  // dropped without a reply
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(host_.Command({{"cmd", "monitors"}}).contains("monitors"));
}

TEST_F(CrossProcessTest, SigtermEndsTheHostCleanly) {
  ASSERT_TRUE(fs::exists(DeviceSocket()));
  ASSERT_TRUE(fs::exists(DriverHost::ControlSocketPath()));
  const int status = host_.Terminate();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(DeviceSocket()));
  EXPECT_FALSE(fs::exists(DriverHost::ControlSocketPath()));
}

// An owner killed where no destructor runs (a test ended at its time-out) takes its host along.
TEST(HostOwner, AHostEndsWithTheProcessThatStartedIt) {
  testsupport::ScopedSimRoot root;
  SeedMachineFolders();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    HostProcess host;
    const pid_t started = host.Start() ? host.pid() : 0;
    (void)!write(fds[1], &started, sizeof started);
    kill(getpid(), SIGKILL);
  }
  close(fds[1]);
  pid_t hostPid = 0;
  const bool told = read(fds[0], &hostPid, sizeof hostPid) == static_cast<ssize_t>(sizeof hostPid);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(told && hostPid > 0);
  const bool ended = testsupport::Eventually(
      [&] { return w32::sim::LinuxStartTicks(hostPid) == 0 || w32::sim::LinuxZombie(hostPid); });
  if (!ended) kill(hostPid, SIGKILL);
  EXPECT_TRUE(ended);
}

TEST_F(CrossProcessTest, ABurstOfOpenersIsAllQueued) {
  // 200 openers arrive while the host takes none of them (stopped): every one is queued, none refused.
  constexpr int kOpeners = 200;
  std::vector<int> fds;
  ASSERT_EQ(kill(host_.pid(), SIGSTOP), 0);
  int refused = 0;
  for (int i = 0; i < kOpeners; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, DeviceSocket().c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ++refused;
      close(fd);
      continue;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fds.push_back(fd);
  }
  ASSERT_EQ(kill(host_.pid(), SIGCONT), 0);
  EXPECT_EQ(refused, 0);
  int answered = 0;
  for (int fd : fds) {
    const std::uint32_t head[3] = {contract::IOCTL_GET_STATUS, 0, 52};
    std::uint8_t reply[12 + 52];
    NTSTATUS status = -1;
    if (SendBytes(fd, head, sizeof head) && ReceiveBytes(fd, reply, sizeof reply)) std::memcpy(&status, reply, 4);
    answered += status == 0 ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(answered, kOpeners);
}

}  // namespace
