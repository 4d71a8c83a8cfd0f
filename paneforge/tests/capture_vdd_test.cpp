// The virtual monitor's capture: the named shared texture the client gets, and the session that
// announces it to the driver, ticks at the monitor's rate and counts the copy pass's visits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "capture/shared_texture.h"
#include "capture/vdd_session.h"
#include "kernel/plugin_state.h"
#include "kernel/render_api.h"
#include "paneforge/contracts/virtual_display_driver.h"
#include "paneforge/paneforge.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/d3d11.h"
#include "w32/ctl/device.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/process.h"
#include "w32/d3d11.h"
#include "w32/security.h"
#include "w32/sync.h"
#include "w32/thread.h"
#include "client_texture.h"
#include "fixed_render_api.h"
#include "stopped_session_watch.h"

namespace pf = paneforge;
using namespace w32;

namespace {

using Pixel = std::array<int, 4>;

std::vector<std::uint8_t> ReadBack(ID3D11Texture2D* t) { return ctl::D3D11::ReadTexture(t); }
Pixel At(const std::vector<std::uint8_t>& bytes, std::size_t width, std::size_t x, std::size_t y) {
  const std::uint8_t* p = bytes.data() + (y * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

int LiveTextures() {
  auto live = ctl::D3D11::LiveObjects();
  return live.count("ID3D11Texture2D") ? live["ID3D11Texture2D"] : 0;
}

class SharedTexture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::display::SeedLaptop();
    ASSERT_EQ(testsupport::UseNewRenderDevice(device_), S_OK);
  }
  void TearDown() override {
    pf::CloseSharedTextureHandles();
    pf::SetRenderAPI(nullptr);
    ctl::D3D11::ClearFailures();
  }
  ComPtr<ID3D11Texture2D> Create(int index, int w, int h) {
    ComPtr<ID3D11Texture2D> t;
    t.Attach(static_cast<ID3D11Texture2D*>(RurCreateSharedTexture(index, w, h)));
    return t;
  }
  testsupport::ScopedSimRoot root_;
  ComPtr<ID3D11Device> device_;
};

TEST_F(SharedTexture, CarriesTheNameThePatternAndTheDacl) {
  testsupport::LogCapture logs;
  auto t = Create(3, 4, 2);
  ASSERT_TRUE(t);
  EXPECT_TRUE(logs.containsSubstring("[info] Created shared handle: Global\\VirelithDevozeVDD3"));
  auto held = ctl::D3D11::SharedTexture(u"Global\\VirelithDevozeVDD3");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(held->format, 87u);
  EXPECT_EQ(held->bindFlags, D3D11_BIND_SHADER_RESOURCE);
  EXPECT_EQ(held->miscFlags, 0x802u);
  EXPECT_EQ(held->handles, 1u);

  const auto px = ReadBack(t.Get());
  const Pixel row0[] = {{0, 0, 0, 255}, {85, 0, 0, 255}, {170, 0, 0, 255}, {255, 0, 0, 255}};
  for (std::size_t x = 0; x < 4; ++x) {
    EXPECT_EQ(At(px, 4, x, 0), row0[x]) << x;
    EXPECT_EQ(At(px, 4, x, 1), (Pixel{row0[x][0], 255, 0, 255})) << x;  // odd index: green
  }

  // Three allow entries of shared read and write: the process user, LocalSystem, LocalService.
  const auto& acl = held->dacl;
  ASSERT_GE(acl.size(), sizeof(ACL));
  ACL header;
  std::memcpy(&header, acl.data(), sizeof header);
  ASSERT_EQ(header.AceCount, 3);
  std::vector<std::vector<BYTE>> sids;
  std::size_t at = sizeof(ACL), sidBytes = 0;
  for (int i = 0; i < 3; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, acl.data() + at, sizeof h);
    DWORD mask;
    std::memcpy(&mask, acl.data() + at + 4, 4);
    EXPECT_EQ(h.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(mask, 0x80000001u);
    sids.emplace_back(acl.data() + at + 8, acl.data() + at + h.AceSize);
    sidBytes += h.AceSize - 8;
    at += h.AceSize;
  }
  EXPECT_EQ(header.AclSize, sidBytes + 32);
  const std::vector<BYTE> system{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const std::vector<BYTE> service{1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0};
  EXPECT_EQ(sids[1], system);
  EXPECT_EQ(sids[2], service);
  EXPECT_EQ(sids[0].size(), 28u);  // S-1-5-21-a-b-c-rid, the user of the token
  EXPECT_EQ(sids[0][8], 21);
}

TEST_F(SharedTexture, EdgeSizesGiveFlatRampsAndBadSizesAllocateNothing) {
  auto one = Create(0, 1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(At(ReadBack(one.Get()), 1, 0, 0), (Pixel{0, 0, 0, 255}));
  // An even index ramps red down the rows.
  auto tall = Create(2, 1, 3);
  ASSERT_TRUE(tall);
  const auto px = ReadBack(tall.Get());
  EXPECT_EQ(At(px, 1, 0, 1), (Pixel{0, 0, 127, 255}));
  EXPECT_EQ(At(px, 1, 0, 2), (Pixel{0, 0, 255, 255}));

  testsupport::LogCapture logs;
  const int before = LiveTextures();
  struct Bad {
    int w, h;
  };
  for (Bad b : {Bad{-5, 10}, Bad{0, 10}, Bad{10, 0}, Bad{16385, 1}, Bad{1, 16385}, Bad{INT32_MIN, INT32_MAX}}) {
    EXPECT_EQ(RurCreateSharedTexture(5, b.w, b.h), nullptr) << b.w << "x" << b.h;
  }
  EXPECT_EQ(LiveTextures(), before);
  EXPECT_FALSE(ctl::D3D11::SharedTexture(u"Global\\VirelithDevozeVDD5"));
  EXPECT_TRUE(logs.containsSubstring("[info] Failed to create Texture2D 5. HR: 0x80070057\n"));
}

TEST_F(SharedTexture, AnIndexCreatedAgainFreesItsOldNameWhileTheOldTextureLives) {
  auto first = Create(0, 8, 4);
  ASSERT_TRUE(first);
  auto second = Create(0, 8, 4);
  ASSERT_TRUE(second);
  auto held = ctl::D3D11::SharedTexture(u"Global\\VirelithDevozeVDD0");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->handles, 1u);
  // The old texture still reads its own pattern.
  EXPECT_EQ(At(ReadBack(first.Get()), 8, 7, 3), (Pixel{255, 0, 255, 255}));

  // A name another object holds fails the creation; it is never opened.
  testsupport::LogCapture logs;
  auto other = testsupport::MakeClientTexture(device_.Get(), 4, 4);
  D3D11_TEXTURE2D_DESC d{4, 4, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                         D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE};
  ComPtr<ID3D11Texture2D> squatter;
  ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, squatter.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> res;
  ASSERT_EQ(squatter.As(&res), S_OK);
  HANDLE taken = nullptr;
  ASSERT_EQ(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, u"Global\\VirelithDevozeVDD7", &taken), S_OK);
  const int before = LiveTextures();
  EXPECT_FALSE(Create(7, 4, 4));
  EXPECT_EQ(LiveTextures(), before);
  EXPECT_TRUE(logs.containsSubstring("[error] Error creating shared handle: 0x887A002C - "));
  CloseHandle(taken);
}

TEST_F(SharedTexture, AnUnreadableUserSidGivesNoTextureAndNoHandle) {
  const int before = LiveTextures();
  ctl::Inject::arm({"GetTokenInformation", ERROR_ACCESS_DENIED});
  EXPECT_FALSE(Create(4, 4, 4));
  ctl::Inject::clear();
  EXPECT_EQ(LiveTextures(), before);
  EXPECT_FALSE(ctl::D3D11::SharedTexture(u"Global\\VirelithDevozeVDD4"));
}

TEST_F(SharedTexture, TheExportNeedsTheClientsDevice) {
  testsupport::LogCapture logs;
  ctl::D3D11::Fail("QueryInterface", E_NOINTERFACE, 1, 0, "ID3D11Device");
  EXPECT_EQ(RurCreateSharedTexture(0, 4, 4), nullptr);
  EXPECT_TRUE(logs.containsSubstring("[error] Failed to query ID3D11Device1. HR: 0x80004002"));
  pf::SetRenderAPI(std::make_shared<testsupport::FixedRenderAPI>(nullptr));
  EXPECT_EQ(RurCreateSharedTexture(0, 4, 4), nullptr);
  EXPECT_TRUE(logs.containsSubstring("[error] RurCreateSharedTexture: RenderAPI device is null"));
  // Before the client's device exists: null and no log at all.
  pf::SetRenderAPI(nullptr);
  logs.clear();
  EXPECT_EQ(RurCreateSharedTexture(0, 4, 4), nullptr);
  EXPECT_TRUE(logs.lines().empty());
}

// ---- the session -------------------------------------------------------------------------------

// The driver's control device served in this process: the NOTIFY requests and when they came.
struct DriverDouble {
  struct Request {
    DWORD code;
    std::vector<std::uint8_t> input;
    std::uint32_t outputSize;
    steady_clock::time_point at;
  };
  std::mutex mutex;
  std::vector<Request> requests;
  DriverDouble() {
    ctl::Devices::Register(u"VirelithVirtualDisplay", [this](DWORD code, const std::vector<std::uint8_t>& in,
                                                             std::uint32_t outSize) {
      std::lock_guard lk(mutex);
      requests.push_back({code, in, outSize, steady_clock::now()});
      return ctl::DeviceReply{};
    });
  }
  ~DriverDouble() { ctl::Devices::Unregister(u"VirelithVirtualDisplay"); }
  std::size_t Count() {
    std::lock_guard lk(mutex);
    return requests.size();
  }
  std::vector<Request> Copy() {
    std::lock_guard lk(mutex);
    return requests;
  }
};

class VddSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::display::SeedLaptop();
    ctl::display::SeedVirtualMonitor({.active = true});
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                device_.GetAddressOf(), nullptr, nullptr),
              S_OK);
  }
  void TearDown() override {
    if (session_) session_->Finalize();
    session_.reset();
    pf::GetClientCallbacks().frameCaptured.Clear();
    pf::GetClientCallbacks().frameCopied.Clear();
    pf::CloseSharedTextureHandles();
    ctl::Clock::real();
  }
  void Make(int refresh = 60) {
    session_ = pf::MultiDisplayCaptureVDD::CreateFromMonitor(12, nullptr, device_.Get(), refresh);
  }
  ComPtr<ID3D11Texture2D> Shared(int w = 8, int h = 4) {
    ComPtr<ID3D11Device1> d1;
    EXPECT_EQ(device_.As(&d1), S_OK);
    ComPtr<ID3D11Texture2D> t;
    t.Attach(pf::CreateNamedSharedTexture(d1.Get(), 0, w, h));
    return t;
  }
  // Waits (real guard) until the driver has `n` requests and the worker, if still going, waits again.
  bool Requests(DriverDouble& driver, std::size_t n) {
    return testsupport::Eventually([&] { return driver.Count() >= n; });
  }
  bool Blocked(std::size_t threads) {
    return testsupport::WaitForClockWaiters(threads);
  }

  testsupport::ScopedSimRoot root_;
  ComPtr<ID3D11Device> device_;
  std::shared_ptr<pf::WindowCaptureSessionBase> session_;
};

TEST_F(VddSession, MeasuresTheVirtualMonitorsAndDescribesItself) {
  testsupport::LogCapture logs;
  Make();
  EXPECT_EQ(session_->Width(), 2880);
  EXPECT_EQ(session_->Height(), 1800);
  EXPECT_EQ(session_->TypeName(), "MultiDisplayCapture");
  EXPECT_EQ(session_->DisplayName(), std::u16string(u"Devoze"));
  EXPECT_FALSE(session_->IsNull());
  EXPECT_EQ(session_->SessionId(), 0);
  const auto j = session_->ToJson();
  EXPECT_EQ(j, (nlohmann::json{{"isNull", false}, {"type", "MultiDisplayCapture"}, {"windowID", 12}, {"ID", 0}}));
  EXPECT_TRUE(logs.containsSubstring("[info] [MultiDisplayCaptureVDD] CreateFromonitor. windowID: 12, frequency: 60"));
  EXPECT_TRUE(logs.containsSubstring("[MultiDisplayCaptureVDD] Found matching display: "));
  EXPECT_TRUE(logs.containsSubstring("[MultiDisplayCaptureVDD] Init size 1"));
  EXPECT_TRUE(logs.containsSubstring("[MultiDisplayCaptureVDD] frame screenRect: RECT([1920,0]x[4800,1800])"));
  EXPECT_TRUE(logs.containsSubstring("[MultiDisplayCaptureVDD] screenRect: 1920 0 4800 1800"));
  auto listed = pf::RegisteredCaptureSessions();
  EXPECT_NE(std::find(listed.begin(), listed.end(), session_), listed.end());
}

TEST_F(VddSession, TwoVirtualMonitorsSideBySideAreOneRectangle) {
  ctl::display::Reset();
  ctl::display::SeedLaptop();
  ctl::display::AddAdapter({ctl::display::kVirtualDisplayLuid, "Virelith Virtual Display", "ROOT\\DISPLAY\\0000", 2});
  for (UINT32 target : {0x101u, 0x102u}) {
    ctl::display::MonitorSpec m;
    m.adapter = ctl::display::kVirtualDisplayLuid;
    m.targetId = target;
    m.edid = ctl::display::MakeEdid("LNX0000", "IDD HDR");
    m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL;
    m.modes = {{2880, 1800, 60}};
    m.active = true;
    ctl::display::AddMonitor(m);
  }
  Make();
  EXPECT_EQ(session_->Width(), 5760);
  EXPECT_EQ(session_->Height(), 1800);
}

TEST_F(VddSession, WithoutAVirtualMonitorTheSizeIsZero) {
  ctl::display::Reset();
  ctl::display::SeedLaptop();
  testsupport::LogCapture logs;
  Make();
  EXPECT_TRUE(logs.containsSubstring("[MultiDisplayCaptureVDD] Init size 0"));
  EXPECT_EQ(session_->Width(), 0);
  EXPECT_EQ(session_->Height(), 0);
}

// Textures set and captures started again and again: each new republish worker starts only after
// the previous one has ended, and once a new ticker ticks the previous one ticks no more, so no two
// of a kind ever work side by side.
TEST_F(VddSession, ANewWorkerOrTickerStartsOnlyOnceTheOldOneHasEnded) {
  ctl::Clock::manual();
  struct Kind {
    std::vector<DWORD> threads;  // each thread's first request or tick
    std::set<DWORD> ended;
    int overlaps = 0;
  };
  // A thread counts as ended once its exit ran this thread's destructors, which is before a join
  // of it returns; the kernel may list a joined thread a little longer, so its list cannot tell.
  struct Record {
    std::mutex mutex;
    Kind workers, tickers;
  };
  auto record = std::make_shared<Record>();
  struct EndMark {
    std::shared_ptr<Record> record;
    Kind* kind = nullptr;
    DWORD tid = 0;
    ~EndMark() {
      if (!record) return;
      std::lock_guard lk(record->mutex);
      kind->ended.insert(tid);
    }
  };
  const DWORD testThread = GetCurrentThreadId();
  auto firstAct = [record](Kind& kind) {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard lk(record->mutex);
    if (std::find(kind.threads.begin(), kind.threads.end(), self) != kind.threads.end()) return;
    for (DWORD t : kind.threads) kind.overlaps += kind.ended.count(t) ? 0 : 1;
    kind.threads.push_back(self);
    thread_local EndMark mark;
    mark.record = record;
    mark.kind = &kind;
    mark.tid = self;
  };
  // A ticker inside the client's callback is let go, not joined: the one it was in may still end
  // after the next ticker began, but an older ticker starts no callback once a newer one has.
  auto tick = [record](Kind& kind) {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard lk(record->mutex);
    auto at = std::find(kind.threads.begin(), kind.threads.end(), self);
    if (at == kind.threads.end()) {
      kind.threads.push_back(self);
    } else if (at + 1 != kind.threads.end()) {
      ++kind.overlaps;
    }
  };
  Kind& workers = record->workers;
  Kind& tickers = record->tickers;
  ctl::Devices::Register(u"VirelithVirtualDisplay", [&](DWORD, const std::vector<std::uint8_t>&, std::uint32_t) {
    if (GetCurrentThreadId() != testThread) firstAct(workers);  // StartCapture's own announcement aside
    return ctl::DeviceReply{};
  });
  pf::GetClientCallbacks().frameCaptured.Set([&](std::int32_t) { tick(tickers); });
  Make();
  auto shared = Shared();
  constexpr int kRounds = 150;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(session_->SetTargetTexture(shared.Get()));
    session_->StartCapture(false);
  }
  // The last worker and ticker wait for their next turn (a stopped one may have ended before it acted).
  ASSERT_TRUE(Blocked(2));
  {
    std::lock_guard lk(record->mutex);
    EXPECT_FALSE(workers.threads.empty());
    EXPECT_FALSE(tickers.threads.empty());
  }
  session_->Finalize();
  session_.reset();
  ctl::Devices::Unregister(u"VirelithVirtualDisplay");
  std::lock_guard lk(record->mutex);
  EXPECT_EQ(workers.overlaps, 0);
  EXPECT_EQ(tickers.overlaps, 0);
}

TEST_F(VddSession, TargetTexturesAreHeldRefusedOrReleased) {
  DriverDouble driver;
  Make();
  testsupport::LogCapture logs;
  auto plain = testsupport::MakeClientTexture(device_.Get(), 8, 4);
  EXPECT_FALSE(session_->SetTargetTexture(plain.Get()));
  EXPECT_TRUE(logs.containsSubstring(
      "[error] [MultiDisplayCapture] Texture was not created with D3D11_RESOURCE_MISC_SHARED_NTHANDLE flag!"));
  EXPECT_TRUE(logs.containsSubstring("[info] [MultiDisplayCapture] Texture MiscFlags: 0x0"));
  // Held all the same: the copy pass offers it, and nothing was announced.
  EXPECT_TRUE(session_->IsCapturing(false));
  EXPECT_TRUE(session_->IsCapturing(true));
  EXPECT_EQ(driver.Count(), 0u);
  // Null releases it.
  EXPECT_TRUE(session_->SetTargetTexture(nullptr));
  EXPECT_FALSE(session_->IsCapturing(false));
  EXPECT_TRUE(logs.containsSubstring("[info] [MultiDisplayCapture] SetTargetTexture(nullptr) \xE2\x80\x94 releasing m_texture"));
  ID3D11Texture2D* raw = plain.Get();
  raw->AddRef();
  EXPECT_EQ(raw->Release(), 1u);  // only ours is left
}

TEST_F(VddSession, ASharedTextureIsAnnouncedSevenTimesWithBackOff) {
  ctl::Clock::manual();
  DriverDouble driver;
  Make();
  auto shared = Shared();
  testsupport::LogCapture logs;
  const auto start = steady_clock::now();
  ASSERT_TRUE(session_->SetTargetTexture(shared.Get()));
  ASSERT_TRUE(Requests(driver, 1));
  for (std::int32_t delay : {100, 250, 500, 1000, 2000, 5000}) {
    ASSERT_TRUE(Blocked(1));
    ctl::Clock::advance(std::chrono::milliseconds(delay));
    ASSERT_TRUE(Requests(driver, driver.Count() + 0));
  }
  ASSERT_TRUE(Requests(driver, 7));
  // No eighth attempt, however long.
  ctl::Clock::advance(std::chrono::seconds(30));
  const auto requests = driver.Copy();
  ASSERT_EQ(requests.size(), 7u);
  const std::int64_t offsets[] = {0, 100, 350, 850, 1850, 3850, 8850};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(requests[i].code, 0x23200Cu);
    EXPECT_EQ(requests[i].input, std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(requests[i].outputSize, 1024u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - start).count(), offsets[i]) << i;
  }
  // Each request between its announcement lines and its result line.
  std::vector<std::string> mine;
  for (const auto& l : logs.lines())
    if (l.find("MultiDisplayCapture] send handle") != std::string::npos ||
        l.find("SendCtlToDriver: ") != std::string::npos || l.find("republish IOCTL") != std::string::npos)
      mine.push_back(l);
  ASSERT_EQ(mine.size(), 21u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_NE(mine[3 * i].find("[info] [MultiDisplayCapture] send handle to driver: int 0x00000000, buffer value0, totalSize 8"),
              std::string::npos);
    EXPECT_NE(mine[3 * i + 1].find("[info] [VDDevoze::SendCtlToDriver] SendCtlToDriver: 2301964"), std::string::npos);
    EXPECT_NE(mine[3 * i + 2].find(fmt::format("[info] [MultiDisplayCapture] Driver republish IOCTL attempt {} -> ok", i + 1)),
              std::string::npos);
  }
}

TEST_F(VddSession, AWorkerEndsWhenItsSessionGoesOrAnotherTextureComes) {
  ctl::Clock::manual();
  DriverDouble driver;
  Make();
  auto shared = Shared();
  ASSERT_TRUE(session_->SetTargetTexture(shared.Get()));
  ASSERT_TRUE(Requests(driver, 1));
  ASSERT_TRUE(Blocked(1));
  ctl::Clock::advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Requests(driver, 2));
  ASSERT_TRUE(Blocked(1));
  // Another texture during the wait: the old worker ends, the new one starts from attempt 1.
  auto again = Shared();
  ASSERT_TRUE(session_->SetTargetTexture(again.Get()));
  ASSERT_TRUE(Requests(driver, 3));
  ASSERT_TRUE(Blocked(1));
  ctl::Clock::advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Requests(driver, 4));
  ASSERT_TRUE(Blocked(1));
  // The session goes during a wait: no further request.
  session_->Finalize();
  session_.reset();
  EXPECT_TRUE(ctl::Clock::waiters().empty());
  ctl::Clock::advance(std::chrono::seconds(30));
  EXPECT_EQ(driver.Count(), 4u);
}

TEST_F(VddSession, WithoutTheDriverEveryAttemptIsATransportFailure) {
  ctl::Clock::manual();
  Make();
  auto shared = Shared();
  testsupport::LogCapture logs;
  ASSERT_TRUE(session_->SetTargetTexture(shared.Get()));
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return logs.containsSubstring("[MultiDisplayCapture] Driver republish IOCTL attempt 1 -> transport failure"); }));
  EXPECT_TRUE(logs.containsSubstring("[error] [VirelithDisplay::SendCtlToDriver] Failed to open virelith device: "));
}

TEST_F(VddSession, TheTickerRaisesFrameCapturedAtTheRefreshRateWhileHeldAndNotPaused) {
  ctl::Clock::manual();
  DriverDouble driver;
  std::atomic<int> captured{0}, copied{0};
  RurSetWindowFrameCapturedCallback(nullptr);
  pf::GetClientCallbacks().frameCaptured.Set([&](std::int32_t id) {
    EXPECT_EQ(id, 12);
    ++captured;
  });
  pf::GetClientCallbacks().frameCopied.Set([&](std::int32_t id) {
    EXPECT_EQ(id, 12);
    ++copied;
  });
  Make(60);
  auto plain = testsupport::MakeClientTexture(device_.Get(), 8, 4);
  session_->SetTargetTexture(plain.Get());  // held without announcements
  testsupport::LogCapture logs;
  session_->StartCapture(false);
  EXPECT_EQ(driver.Count(), 1u);  // the one announcement, on this thread
  ASSERT_TRUE(Blocked(1));
  EXPECT_TRUE(logs.containsSubstring("[info] [MultiDisplayCapture] StartCapture"));
  EXPECT_TRUE(static_cast<pf::MultiDisplayCaptureVDD&>(*session_).Started());
  EXPECT_EQ(captured.load(), 1);
  EXPECT_EQ(ctl::Clock::waiters().front().deadline - steady_clock::now(), std::chrono::milliseconds(16));
  for (int i = 0; i < 3; ++i) {
    ctl::Clock::advance(std::chrono::milliseconds(16));
    ASSERT_TRUE(Blocked(1));
  }
  EXPECT_EQ(captured.load(), 4);
  session_->PauseCapture();
  ctl::Clock::advance(std::chrono::milliseconds(16));
  ASSERT_TRUE(Blocked(1));
  EXPECT_EQ(captured.load(), 4);
  // The copy pass: 0 and frame-copied, paused or not.
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(false), pf::Copied);
  session_->ResumeCapture();
  ctl::Clock::advance(std::chrono::milliseconds(16));
  ASSERT_TRUE(Blocked(1));
  EXPECT_EQ(captured.load(), 5);
  EXPECT_EQ(session_->GetFrameAndCopyToTarget(true), pf::Copied);
  EXPECT_EQ(copied.load(), 2);
  // Released texture: no ticks.
  session_->SetTargetTexture(nullptr);
  ctl::Clock::advance(std::chrono::milliseconds(16));
  ASSERT_TRUE(Blocked(1));
  EXPECT_EQ(captured.load(), 5);
  // Finalize stops the ticker in its sleep and joins it: nothing waits on the clock afterwards.
  session_->Finalize();
  ctl::Clock::advance(std::chrono::milliseconds(16));
  EXPECT_TRUE(testsupport::Eventually([] { return ctl::Clock::waiters().empty(); }));
  EXPECT_FALSE(static_cast<pf::MultiDisplayCaptureVDD&>(*session_).Started());
}

// The four slots replaced while the ticker, a capture thread and the render thread call them.
TEST_F(VddSession, CallbacksReplacedWhileThreadsCallThemAreSafe) {
  DriverDouble driver;
  Make(1000);
  auto shared = Shared();
  session_->SetTargetTexture(shared.Get());
  session_->StartCapture(false);
  std::atomic<bool> stop{false};
  std::thread render([&] {
    while (!stop) pf::ProcessCapturingInstances();
  });
  std::thread capture([&] {
    while (!stop) {
      pf::GetClientCallbacks().frameSizeChanged.Invoke(12, 8, 4);
      pf::GetClientCallbacks().captureStalled.Invoke(12);
    }
  });
  // The setters' own path without their engine guard (they need an engine).
  auto& slots = pf::GetClientCallbacks();
  static std::atomic<int> calls{0};  // outlives a call still running on the ticker
  calls = 0;
  // At least 2000 replacements, and on until the threads made calls (real guard of 10 s).
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 2000 || (calls.load() < 100 && std::chrono::steady_clock::now() < guard); ++i) {
    if (i % 2) slots.frameCaptured.Set([](std::int32_t) { ++calls; }); else slots.frameCaptured.Clear();
    if (i % 3) slots.frameCopied.Set([](std::int32_t) { ++calls; }); else slots.frameCopied.Clear();
    if (i % 2) slots.frameSizeChanged.Set([](std::int32_t, std::int32_t, std::int32_t) { ++calls; });
    else slots.frameSizeChanged.Clear();
    if (i % 5) slots.captureStalled.Set([](std::int32_t) { ++calls; }); else slots.captureStalled.Clear();
    if (i % 100 == 0) std::this_thread::yield();
  }
  stop = true;
  render.join();
  capture.join();
  session_->Finalize();
  session_.reset();  // joins the ticker
  slots.frameCaptured.Clear();
  slots.frameCopied.Clear();
  slots.frameSizeChanged.Clear();
  slots.captureStalled.Clear();
  EXPECT_GT(calls.load(), 0);
}

// A client stops one of several virtual-monitor sessions from its own thread while their tickers
// raise frame-captured and the copy pass raises frame-copied: once the stop is back, no callback
// names the stopped session, in any of many rounds.
TEST_F(VddSession, NoCallbackNamesASessionOnceItsStopReturns) {
  constexpr int kRounds = 1000;
  DriverDouble driver;
  auto texture = testsupport::MakeClientTexture(device_.Get(), 8, 4);  // held, never announced
  std::vector<std::shared_ptr<pf::WindowCaptureSessionBase>> others;
  for (std::int32_t id : {3, 4}) {
    others.push_back(pf::MultiDisplayCaptureVDD::CreateFromMonitor(id, nullptr, device_.Get(), 1000));
    others.back()->SetTargetTexture(texture.Get());
    others.back()->StartCapture(false);
  }
  testsupport::StoppedSessionWatch watch;
  auto seen = [&](std::int32_t id) { watch.Seen(id); };
  pf::GetClientCallbacks().frameCaptured.Set(seen);
  pf::GetClientCallbacks().frameCopied.Set(seen);
  std::atomic<bool> stop{false};
  std::thread render([&] {
    while (!stop.load()) {
      pf::ProcessCapturingInstances();
      std::this_thread::yield();
    }
  });
  watch.RunRounds(kRounds, [&](std::int32_t id, int) {
    auto s = pf::MultiDisplayCaptureVDD::CreateFromMonitor(id, nullptr, device_.Get(), 1000);
    s->SetTargetTexture(texture.Get());
    s->StartCapture(false);
    return s;
  });
  stop = true;
  render.join();
  // The other sessions' callbacks end with their stops, before what they use goes.
  for (auto& s : others) s->Finalize();
  watch.ExpectNoLateCallback();
  EXPECT_GT(watch.otherCalls.load(), 0);
}

// The ticker's callback stops its own session and lets it go, as RurWindowStopCapture does when
// the window held the last reference (once the window's start has returned): the stop returns on
// the ticker's thread and no callback follows. The copy pass's callback stopping its session
// returns as well.
TEST_F(VddSession, ACallbackMayStopItsOwnSession) {
  DriverDouble driver;
  auto texture = testsupport::MakeClientTexture(device_.Get(), 8, 4);
  for (bool fromTicker : {true, false}) {
    SCOPED_TRACE(fromTicker ? "frame-captured" : "frame-copied");
    Make(1000);
    session_->SetTargetTexture(texture.Get());
    std::atomic<int> stops{0}, after{0};
    std::atomic<bool> startReturned{!fromTicker};
    auto stopOwn = [&](std::int32_t id) {
      EXPECT_EQ(id, 12);
      if (stops.load() > 0) {
        ++after;
        return;
      }
      // A stop waits for the window's start (real guard).
      EXPECT_TRUE(testsupport::Eventually([&] { return startReturned.load(); }));
      auto held = std::move(session_);
      held->Finalize();
      held.reset();
      ++stops;
    };
    auto& cb = pf::GetClientCallbacks();
    (fromTicker ? cb.frameCaptured : cb.frameCopied).Set(stopOwn);
    if (fromTicker) {
      session_->StartCapture(false);
      startReturned = true;
    } else {
      pf::ProcessCapturingInstances();
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return stops.load() == 1; }));
    // The ticker left with its session (real guard), and a pass finds nothing to call.
    EXPECT_TRUE(testsupport::Eventually([] { return pf::RegisteredCaptureSessions().empty(); }));
    pf::ProcessCapturingInstances();
    EXPECT_EQ(after.load(), 0);
    cb.frameCaptured.Clear();
    cb.frameCopied.Clear();
  }
}

}  // namespace
