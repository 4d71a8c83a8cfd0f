#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/registry.h"
#include "w32/display.h"
#include "w32/errors.h"

using namespace w32;
namespace cd = w32::ctl::display;

namespace {

constexpr LUID kIdd = cd::kVirtualDisplayLuid;
constexpr UINT32 kIddTarget = cd::kVirtualMonitorTarget;

class DisplayWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    laptop = cd::SeedLaptop();
    glasses = cd::SeedGlasses("MRG4100", true, {1920, 1080, 90});
  }
  void TearDown() override { cd::Reset(); }

  struct Query {
    LONG rc = 0;
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    DISPLAYCONFIG_TOPOLOGY_ID topology{};
  };
  static Query Get(UINT32 flags) {
    Query q;
    UINT32 np = 0, nm = 0;
    q.rc = GetDisplayConfigBufferSizes(flags, &np, &nm);
    if (q.rc) return q;
    q.paths.resize(np);
    q.modes.resize(nm);
    q.rc = QueryDisplayConfig(flags, &np, q.paths.data(), &nm, q.modes.data(),
                              (flags & QDC_DATABASE_CURRENT) ? &q.topology : nullptr);
    q.paths.resize(np);
    q.modes.resize(nm);
    return q;
  }
  static DISPLAYCONFIG_TARGET_DEVICE_NAME TargetName(const DISPLAYCONFIG_PATH_INFO& p, LONG* rc = nullptr) {
    DISPLAYCONFIG_TARGET_DEVICE_NAME t{};
    t.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    t.header.size = sizeof t;
    t.header.adapterId = p.targetInfo.adapterId;
    t.header.id = p.targetInfo.id;
    LONG r = DisplayConfigGetDeviceInfo(&t.header);
    if (rc) *rc = r;
    return t;
  }
  static std::string SourceName(const DISPLAYCONFIG_PATH_INFO& p) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME s{};
    s.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    s.header.size = sizeof s;
    s.header.adapterId = p.sourceInfo.adapterId;
    s.header.id = p.sourceInfo.id;
    if (DisplayConfigGetDeviceInfo(&s.header) != 0) return "?";
    std::string out;
    for (WCHAR c : s.viewGdiDeviceName) {
      if (!c) break;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }
  static std::u16string Wide(const WCHAR* s) { return std::u16string(s); }

  testsupport::ScopedSimRoot root;
  cd::Seeded laptop, glasses;
};

TEST_F(DisplayWorld, ActivePathsArePackedVirtualModeAware) {
  cd::SeedVirtualMonitor();
  Query q = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(q.rc, 0);
  ASSERT_EQ(q.paths.size(), 2u);
  ASSERT_EQ(q.modes.size(), 6u);  // source, target and desktop image per path
  for (std::size_t i = 0; i < q.paths.size(); ++i) {
    const auto& p = q.paths[i];
    EXPECT_TRUE(p.flags & DISPLAYCONFIG_PATH_ACTIVE);
    UINT32 clone = p.sourceInfo.modeInfoIdx & 0xFFFF, srcIdx = p.sourceInfo.modeInfoIdx >> 16;
    UINT32 desk = p.targetInfo.modeInfoIdx & 0xFFFF, tgtIdx = p.targetInfo.modeInfoIdx >> 16;
    EXPECT_EQ(clone, i);
    ASSERT_LT(srcIdx, q.modes.size());
    ASSERT_LT(tgtIdx, q.modes.size());
    ASSERT_LT(desk, q.modes.size());
    EXPECT_EQ(q.modes[srcIdx].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
    EXPECT_EQ(q.modes[srcIdx].id, p.sourceInfo.id);
    EXPECT_EQ(q.modes[tgtIdx].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
    EXPECT_EQ(q.modes[desk].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE);
  }
  EXPECT_EQ(q.paths[0].targetInfo.id, laptop.targetId);
  EXPECT_EQ(q.paths[0].targetInfo.outputTechnology, DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL);
  const auto& laptopMode = q.modes[q.paths[0].sourceInfo.modeInfoIdx >> 16].sourceMode;
  EXPECT_EQ(laptopMode.width, 1920u);
  EXPECT_EQ(laptopMode.height, 1200u);
  EXPECT_EQ(laptopMode.position.x, 0);
  const auto& glassesMode = q.modes[q.paths[1].sourceInfo.modeInfoIdx >> 16].sourceMode;
  EXPECT_EQ(glassesMode.position.x, 1920);
  EXPECT_EQ(q.modes[q.paths[1].targetInfo.modeInfoIdx >> 16].targetMode.targetVideoSignalInfo.vSyncFreq.Numerator, 90u);

  // Without the virtual-mode-aware flag the words are plain indexes.
  Query plain = Get(QDC_ONLY_ACTIVE_PATHS);
  ASSERT_EQ(plain.rc, 0);
  EXPECT_EQ(plain.modes.size(), 4u);
  EXPECT_EQ(plain.modes[plain.paths[1].sourceInfo.modeInfoIdx].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
}

TEST_F(DisplayWorld, AllPathsAddInactivePairingsWithNoModes) {
  cd::SeedVirtualMonitor();
  cd::SetAvailable(cd::kGpuLuid, glasses.targetId, true);
  Query q = Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(q.rc, 0);
  // 2 active + the virtual monitor on its adapter's one source.
  ASSERT_EQ(q.paths.size(), 3u);
  const auto& idd = q.paths[2];
  EXPECT_FALSE(idd.flags & DISPLAYCONFIG_PATH_ACTIVE);
  EXPECT_EQ(idd.sourceInfo.modeInfoIdx, 0xFFFFFFFFu);
  EXPECT_EQ(idd.targetInfo.modeInfoIdx, 0xFFFFFFFFu);
  EXPECT_EQ(idd.targetInfo.targetAvailable, TRUE);
  EXPECT_EQ(idd.targetInfo.id, kIddTarget);

  // An unplugged monitor is listed as unavailable, and drops out of the active paths.
  cd::SetAvailable(cd::kGpuLuid, glasses.targetId, false);
  Query after = Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(after.paths.size(), 1u + 4u + 1u);
  int unavailable = 0;
  for (const auto& p : after.paths) unavailable += p.targetInfo.targetAvailable ? 0 : 1;
  EXPECT_EQ(unavailable, 4);
}

TEST_F(DisplayWorld, OnePairingCanBeListedTwiceInTheAllPathsAnswer) {
  cd::SeedVirtualMonitor();
  Query q = Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(q.paths.size(), 3u);
  const auto idd = q.paths[2];
  cd::ListPairingTwice(idd.sourceInfo.adapterId, idd.sourceInfo.id, idd.targetInfo.id);
  Query twice = Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(twice.paths.size(), 4u);
  EXPECT_EQ(twice.paths[3].targetInfo.id, idd.targetInfo.id);
  EXPECT_EQ(twice.paths[3].sourceInfo.id, idd.sourceInfo.id);
  // The active-only answer is unchanged.
  EXPECT_EQ(Get(QDC_ONLY_ACTIVE_PATHS).paths.size(), 2u);
  cd::ClearDoubledPairing();
  EXPECT_EQ(Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE).paths.size(), 3u);
}

TEST_F(DisplayWorld, BufferProtocol) {
  UINT32 np = 0, nm = 0;
  ASSERT_EQ(GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE, &np, &nm), 0);
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(np);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(nm);
  // A monitor that arrives between the size query and the query makes the buffers too small.
  cd::ChangeBeforeNextQuery([] { cd::SeedExternalMonitor(); });
  UINT32 np2 = np, nm2 = nm;
  EXPECT_EQ(QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE, &np2, paths.data(), &nm2, modes.data(),
                               nullptr),
            static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
  Query q = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.paths.size(), 3u);

  // A monitor gone after two more queries.
  cd::ChangeBeforeNextQuery([] { cd::SetAvailable(cd::kGpuLuid, 0x1101, false); }, 2);
  EXPECT_EQ(Get(QDC_ONLY_ACTIVE_PATHS).paths.size(), 3u);
  EXPECT_EQ(Get(QDC_ONLY_ACTIVE_PATHS).paths.size(), 2u);

  // Argument checks.
  DISPLAYCONFIG_TOPOLOGY_ID topo{};
  EXPECT_EQ(GetDisplayConfigBufferSizes(QDC_ALL_PATHS | QDC_ONLY_ACTIVE_PATHS, &np, &nm),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &np, paths.data(), &nm, modes.data(), &topo),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  Query db = Get(QDC_DATABASE_CURRENT);
  ASSERT_EQ(db.rc, 0);
  EXPECT_EQ(db.topology, DISPLAYCONFIG_TOPOLOGY_EXTEND);

  // Injected failures, by call and occurrence.
  cd::Fail({"QueryDisplayConfig", 31, 1, 1});
  EXPECT_EQ(Get(QDC_ONLY_ACTIVE_PATHS).rc, 0);
  EXPECT_EQ(Get(QDC_ONLY_ACTIVE_PATHS).rc, 31);
  EXPECT_EQ(Get(QDC_ONLY_ACTIVE_PATHS).rc, 0);
}

TEST_F(DisplayWorld, TargetNamesComeFromTheEdidAndThePathCanBePublishedLate) {
  ctl::Clock::manual();
  cd::SeedVirtualMonitor({.publishDevicePath = false});
  Query q = Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(q.paths.size(), 3u);
  auto g = TargetName(q.paths[1]);
  EXPECT_EQ(Wide(g.monitorFriendlyDeviceName), u"VIDOR Glasses");
  std::u16string gp = Wide(g.monitorDevicePath);
  EXPECT_EQ(gp.find(u"\\\\?\\DISPLAY#MRG4100#"), 0u) << std::string(gp.begin(), gp.end());
  EXPECT_EQ(g.edidProductCodeId, 0x4100);
  EXPECT_TRUE(g.flags.edidIdsValid);
  EXPECT_EQ(SourceName(q.paths[0]), "\\\\.\\DISPLAY1");
  EXPECT_EQ(SourceName(q.paths[1]), "\\\\.\\DISPLAY2");
  EXPECT_EQ(SourceName(q.paths[2]), "\\\\.\\DISPLAY5");

  auto idd = TargetName(q.paths[2]);
  EXPECT_EQ(Wide(idd.monitorFriendlyDeviceName), u"IDD HDR");
  EXPECT_EQ(idd.outputTechnology, DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_VIRTUAL);
  EXPECT_EQ(Wide(idd.monitorDevicePath), u"");
  cd::DelayDevicePath(kIdd, kIddTarget, std::chrono::milliseconds(300));
  ctl::Clock::advance(std::chrono::milliseconds(299));
  EXPECT_EQ(Wide(TargetName(q.paths[2]).monitorDevicePath), u"");
  ctl::Clock::advance(std::chrono::milliseconds(1));
  EXPECT_NE(Wide(TargetName(q.paths[2]).monitorDevicePath), u"");

  // A monitor without a name descriptor has an empty friendly name.
  cd::MonitorSpec anon;
  anon.adapter = cd::kGpuLuid;
  anon.targetId = 0x1300;
  anon.edid = cd::MakeEdid("ABC1234", "");
  anon.modes = {{1920, 1080, 60}};
  anon.active = true;
  cd::AddMonitor(anon);
  Query q2 = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(q2.paths.size(), 3u);
  EXPECT_EQ(Wide(TargetName(q2.paths[2]).monitorFriendlyDeviceName), u"");

  // Wrong sizes and unknown ids.
  DISPLAYCONFIG_TARGET_DEVICE_NAME bad{};
  bad.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
  bad.header.size = sizeof bad - 4;
  bad.header.adapterId = cd::kGpuLuid;
  bad.header.id = laptop.targetId;
  EXPECT_EQ(DisplayConfigGetDeviceInfo(&bad.header), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  bad.header.size = sizeof bad;
  bad.header.id = 0xDEAD;
  EXPECT_EQ(DisplayConfigGetDeviceInfo(&bad.header), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  cd::Fail({"DisplayConfigGetDeviceInfo", 31, 0, 1, DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME});
  EXPECT_EQ(SourceName(q.paths[0]), "\\\\.\\DISPLAY1");  // other packets are not affected
  LONG rc = 0;
  TargetName(q.paths[0], &rc);
  EXPECT_EQ(rc, 31);
  ctl::Clock::real();
}

TEST_F(DisplayWorld, DpiPacketsReadAndSetRelativeSteps) {
  Query q = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  DISPLAYCONFIG_SOURCE_DPI_SCALE_GET get{};
  get.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE;
  get.header.size = sizeof get;
  get.header.adapterId = q.paths[0].sourceInfo.adapterId;
  get.header.id = q.paths[0].sourceInfo.id;
  ASSERT_EQ(DisplayConfigGetDeviceInfo(&get.header), 0);
  EXPECT_EQ(get.minScaleRel, -2);  // recommended 150 %
  EXPECT_EQ(get.curScaleRel, 0);
  EXPECT_EQ(get.maxScaleRel, 5);  // up to 300 %

  DISPLAYCONFIG_SOURCE_DPI_SCALE_SET set{};
  set.header.type = DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE;
  set.header.size = sizeof set;
  set.header.adapterId = get.header.adapterId;
  set.header.id = get.header.id;
  set.scaleRel = 1;
  ASSERT_EQ(DisplayConfigSetDeviceInfo(&set.header), 0);
  EXPECT_EQ(cd::ScalePercentOf(cd::kGpuLuid, laptop.targetId), 175);
  HMONITOR primary = MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL);
  UINT x = 0, y = 0;
  ASSERT_EQ(GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
  EXPECT_EQ(x, 168u);
  DEVICE_SCALE_FACTOR f{};
  ASSERT_EQ(GetScaleFactorForMonitor(primary, &f), S_OK);
  EXPECT_EQ(f, SCALE_175_PERCENT);

  set.scaleRel = 6;  // beyond the maximum
  EXPECT_EQ(DisplayConfigSetDeviceInfo(&set.header), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  set.header.size = 28;
  set.scaleRel = 0;
  EXPECT_EQ(DisplayConfigSetDeviceInfo(&set.header), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  auto calls = cd::DeviceInfoCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[1].set);
  EXPECT_EQ(calls[1].packet.size(), 24u);
  EXPECT_EQ(calls[1].type, -4);
}

TEST_F(DisplayWorld, TheJournalKeepsOnlyTheLatestCalls) {
  cd::ClearJournal();
  Query q = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  DISPLAYCONFIG_SOURCE_DPI_SCALE_GET get{};
  get.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE;
  get.header.size = sizeof get;
  get.header.adapterId = q.paths[0].sourceInfo.adapterId;
  // Told apart by the source id each packet carries (most name no source: the call fails).
  const UINT32 total = static_cast<UINT32>(cd::kJournalLimit) + 100;
  for (UINT32 i = 0; i < total; ++i) {
    get.header.id = i;
    DisplayConfigGetDeviceInfo(&get.header);
  }
  const auto calls = cd::DeviceInfoCalls();
  ASSERT_EQ(calls.size(), cd::kJournalLimit);
  auto idOf = [](const cd::DeviceInfoCall& c) {
    DISPLAYCONFIG_DEVICE_INFO_HEADER h{};
    std::memcpy(&h, c.packet.data(), sizeof h);
    return h.id;
  };
  EXPECT_EQ(idOf(calls.front()), 100u);
  EXPECT_EQ(idOf(calls.back()), total - 1);
}

TEST_F(DisplayWorld, SetDisplayConfigValidatesApartFromApplying) {
  cd::SeedVirtualMonitor();
  Query all = Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(all.paths.size(), 3u);
  std::vector<DISPLAYCONFIG_PATH_INFO> paths = all.paths;
  for (auto& p : paths) {
    p.sourceInfo.modeInfoIdx = 0xFFFF0000u | static_cast<UINT32>(&p - paths.data());
    p.targetInfo.modeInfoIdx = 0xFFFFFFFFu;
  }
  paths[2].flags |= DISPLAYCONFIG_PATH_ACTIVE;
  paths[2].targetInfo.refreshRate = {90, 1};
  const UINT32 validate = SDC_TOPOLOGY_SUPPLIED | SDC_VALIDATE | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE;
  const UINT32 apply = SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE;
  ASSERT_EQ(validate, 0xA050u);
  ASSERT_EQ(apply, 0xA090u);
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, validate), 0);
  EXPECT_FALSE(cd::IsActive(kIdd, kIddTarget));
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, apply), 0);
  EXPECT_TRUE(cd::IsActive(kIdd, kIddTarget));
  EXPECT_EQ(cd::CurrentModeOf(kIdd, kIddTarget)->hz, 90u);
  EXPECT_EQ(cd::GdiNameOf(kIdd, kIddTarget), "\\\\.\\DISPLAY5");
  EXPECT_EQ(cd::PositionOf(kIdd, kIddTarget)->x, 1920 + 1920);
  auto journal = cd::SetDisplayConfigCalls();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].flags, validate);
  EXPECT_EQ(journal[1].paths.size(), 3u);
  EXPECT_TRUE(journal[1].modesNull);

  // Structural checks: modes with a supplied topology, an unavailable target made active, a
  // monitor on two paths, unknown ids, neither or both of validate and apply.
  DISPLAYCONFIG_MODE_INFO mode{};
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 1, &mode, apply), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, SDC_TOPOLOGY_SUPPLIED), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, apply | SDC_VALIDATE), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  auto twice = paths;
  twice[1] = twice[0];
  EXPECT_EQ(SetDisplayConfig(3, twice.data(), 0, nullptr, apply), 1610);
  auto unknown = paths;
  unknown[1].targetInfo.id = 0xBEEF;
  EXPECT_EQ(SetDisplayConfig(3, unknown.data(), 0, nullptr, apply), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  cd::SetAvailable(cd::kGpuLuid, glasses.targetId, false);
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, validate), 1610);
  cd::SetAvailable(cd::kGpuLuid, glasses.targetId, true);

  // Injected failures by flags: the validate fails, the apply goes through.
  cd::Fail({"SetDisplayConfig", 1610, 0, 1, std::nullopt, SDC_VALIDATE});
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, apply), 0);
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, validate), 1610);
  EXPECT_EQ(SetDisplayConfig(3, paths.data(), 0, nullptr, validate), 0);
}

TEST_F(DisplayWorld, SuppliedConfigurationMovesSourcesAndClones) {
  cd::SeedExternalMonitor();
  Query q = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(q.paths.size(), 3u);
  // Move the glasses below the laptop through their source mode.
  auto& gm = q.modes[q.paths[1].sourceInfo.modeInfoIdx >> 16];
  gm.sourceMode.position = POINTL{0, 1200};
  const UINT32 flags = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE;
  ASSERT_EQ(flags, 0x82A0u);
  ASSERT_EQ(SetDisplayConfig(3, q.paths.data(), static_cast<UINT32>(q.modes.size()), q.modes.data(), flags), 0);
  EXPECT_EQ(cd::PositionOf(cd::kGpuLuid, glasses.targetId)->y, 1200);
  RECT r{};
  MONITORINFOEXA mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoA(MonitorFromPoint(POINT{5, 1300}, MONITOR_DEFAULTTONULL), &mi));
  r = mi.rcMonitor;
  EXPECT_EQ(r, (RECT{0, 1200, 1920, 2280}));
  EXPECT_STREQ(mi.szDevice, "\\\\.\\DISPLAY2");

  // A source mode index out of range, and a missing mode without SDC_ALLOW_CHANGES.
  auto bad = q.paths;
  bad[0].sourceInfo.sourceModeInfoIdx = 40;
  EXPECT_EQ(SetDisplayConfig(3, bad.data(), static_cast<UINT32>(q.modes.size()), q.modes.data(), flags),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  bad = q.paths;
  bad[0].sourceInfo.sourceModeInfoIdx = 0xFFFF;
  EXPECT_EQ(SetDisplayConfig(3, bad.data(), static_cast<UINT32>(q.modes.size()), q.modes.data(), flags),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));

  // Clone: every path its own clone group with no modes, the external path on the laptop's source.
  auto clone = q.paths;
  for (std::size_t i = 0; i < clone.size(); ++i) {
    clone[i].sourceInfo.modeInfoIdx = 0xFFFF0000u | static_cast<UINT32>(i);
    clone[i].targetInfo.modeInfoIdx = 0xFFFFFFFFu;
  }
  clone[2].sourceInfo.adapterId = clone[0].sourceInfo.adapterId;
  clone[2].sourceInfo.id = clone[0].sourceInfo.id;
  clone[2].sourceInfo.cloneGroupId = 0;
  const UINT32 cloneFlags = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_ALLOW_CHANGES | SDC_VIRTUAL_MODE_AWARE;
  ASSERT_EQ(cloneFlags, 0x84A0u);
  ASSERT_EQ(SetDisplayConfig(3, clone.data(), 0, nullptr, cloneFlags), 0);
  EXPECT_EQ(cd::TopologyId(), static_cast<UINT32>(DISPLAYCONFIG_TOPOLOGY_CLONE));
  EXPECT_EQ(cd::GdiNameOf(cd::kGpuLuid, 0x1101), "\\\\.\\DISPLAY1");
  int monitors = 0;
  EnumDisplayMonitors(nullptr, nullptr, [](HMONITOR, HDC, LPRECT, LPARAM p) -> BOOL {
    ++*reinterpret_cast<int*>(p);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&monitors));
  EXPECT_EQ(monitors, 2);

  // Extend splits the clone again.
  ASSERT_EQ(SetDisplayConfig(0, nullptr, 0, nullptr, SDC_APPLY | SDC_TOPOLOGY_EXTEND), 0);
  EXPECT_EQ(cd::TopologyId(), static_cast<UINT32>(DISPLAYCONFIG_TOPOLOGY_EXTEND));
  EXPECT_NE(cd::GdiNameOf(cd::kGpuLuid, 0x1101), "\\\\.\\DISPLAY1");
}

TEST_F(DisplayWorld, DisplayDevicesListSourcesAndTheirMonitors) {
  cd::SeedVirtualMonitor();
  std::vector<std::string> names;
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof dd;
  for (DWORD i = 0; EnumDisplayDevicesA(nullptr, i, &dd, 0); ++i) names.push_back(dd.DeviceName);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[4], "\\\\.\\DISPLAY5");
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 0, &dd, 0));
  EXPECT_EQ(dd.StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
  EXPECT_STREQ(dd.DeviceString, "Intel(R) Iris(R) Xe Graphics");
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 4, &dd, 0));
  EXPECT_STREQ(dd.DeviceString, "Virelith Virtual Display");
  EXPECT_EQ(dd.StateFlags, 0u);

  DISPLAY_DEVICEA mon{};
  mon.cb = sizeof mon;
  ASSERT_TRUE(EnumDisplayDevicesA("\\\\.\\DISPLAY2", 0, &mon, 0));
  EXPECT_EQ(std::string(mon.DeviceID).rfind("MONITOR\\MRG4100\\", 0), 0u) << mon.DeviceID;
  EXPECT_STREQ(mon.DeviceName, "\\\\.\\DISPLAY2\\Monitor0");
  EXPECT_FALSE(EnumDisplayDevicesA("\\\\.\\DISPLAY2", 1, &mon, 0));
  ASSERT_TRUE(EnumDisplayDevicesA("\\\\.\\DISPLAY2", 0, &mon, EDD_GET_DEVICE_INTERFACE_NAME));
  EXPECT_EQ(std::string(mon.DeviceID).rfind("\\\\?\\DISPLAY#MRG4100#", 0), 0u);
  // The inactive virtual monitor shows under its adapter's free source.
  ASSERT_TRUE(EnumDisplayDevicesA("\\\\.\\DISPLAY5", 0, &mon, 0));
  EXPECT_EQ(std::string(mon.DeviceID).rfind("MONITOR\\LNX0000\\", 0), 0u);
  EXPECT_EQ(mon.StateFlags, DISPLAY_DEVICE_ATTACHED);
  EXPECT_FALSE(EnumDisplayDevicesA("\\\\.\\DISPLAY3", 0, &mon, 0));
  mon.cb = 8;
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 0, &mon, 0));

  DISPLAY_DEVICEW wd{};
  wd.cb = sizeof wd;
  ASSERT_TRUE(EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 0, &wd, 0));
  EXPECT_EQ(std::u16string(wd.DeviceName), u"\\\\.\\DISPLAY1\\Monitor0");
}

// A monitor's device node outlives its unplugging: one that comes back on the same adapter, target
// and EDID is the same device (instance id and device path), another EDID or target a new one.
TEST_F(DisplayWorld, AMonitorThatComesBackKeepsItsDevice) {
  auto ids = [](const char* gdi) {
    DISPLAY_DEVICEA mon{};
    mon.cb = sizeof mon;
    std::string id, path;
    if (EnumDisplayDevicesA(gdi, 0, &mon, 0)) id = mon.DeviceID;
    if (EnumDisplayDevicesA(gdi, 0, &mon, EDD_GET_DEVICE_INTERFACE_NAME)) path = mon.DeviceID;
    return std::pair{id, path};
  };
  cd::MonitorSpec spec;
  spec.adapter = cd::kGpuLuid;
  spec.targetId = 0x1200;
  spec.edid = cd::MakeEdid("DEL41A8", "DELL U2720Q");
  spec.modes = {{2560, 1440, 60}};
  spec.active = true;
  cd::AddMonitor(spec);
  const std::string gdi = cd::GdiNameOf(cd::kGpuLuid, 0x1200);
  const auto first = ids(gdi.c_str());
  ASSERT_EQ(first.first.rfind("MONITOR\\DEL41A8\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\", 0), 0u) << first.first;

  struct Case {
    const char* what;
    UINT32 target;
    std::vector<BYTE> edid;
    bool same;
  };
  const Case cases[] = {
      {"the same monitor again", 0x1200, spec.edid, true},
      {"another monitor on that target", 0x1200, cd::MakeEdid("DEL41A9", "DELL P2422H"), false},
      {"the first monitor back after another", 0x1200, spec.edid, true},
      {"the same monitor on another target", 0x1201, spec.edid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cd::RemoveMonitor(cd::kGpuLuid, 0x1200));
    cd::MonitorSpec again = spec;
    again.targetId = c.target;
    again.edid = c.edid;
    cd::AddMonitor(again);
    const auto now = ids(cd::GdiNameOf(cd::kGpuLuid, c.target).c_str());
    ASSERT_FALSE(now.first.empty());
    EXPECT_EQ(now.first == first.first, c.same) << now.first << " / " << first.first;
    if (c.same) {
      EXPECT_EQ(now.second, first.second);
    }
  }
}

TEST_F(DisplayWorld, DisplaySettingsAndChanges) {
  DEVMODEA dm{};
  dm.dmSize = sizeof dm;
  ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &dm));
  EXPECT_EQ(dm.dmPelsWidth, 1920u);
  EXPECT_EQ(dm.dmDisplayFrequency, 90u);
  EXPECT_EQ(dm.dmPosition.x, 1920);
  std::vector<UINT32> rates;
  for (DWORD i = 0; EnumDisplaySettingsA("\\\\.\\DISPLAY2", i, &dm); ++i) rates.push_back(dm.dmDisplayFrequency);
  EXPECT_EQ(rates, (std::vector<UINT32>{90, 60, 72, 60, 90}));
  EXPECT_FALSE(EnumDisplaySettingsA("\\\\.\\DISPLAY9", ENUM_CURRENT_SETTINGS, &dm));

  // A deferred change waits for the global apply.
  ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &dm));
  dm.dmDisplayFrequency = 60;
  dm.dmFields = DM_DISPLAYFREQUENCY;
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &dm, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(cd::CurrentModeOf(cd::kGpuLuid, glasses.targetId)->hz, 90u);
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, nullptr, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(cd::CurrentModeOf(cd::kGpuLuid, glasses.targetId)->hz, 60u);
  // Immediate change to 3D mode; an unlisted mode; a test-only change.
  dm.dmPelsWidth = 3840;
  dm.dmFields = DM_PELSWIDTH | DM_DISPLAYFREQUENCY;
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &dm, nullptr, CDS_UPDATEREGISTRY, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(cd::CurrentModeOf(cd::kGpuLuid, glasses.targetId)->width, 3840u);
  HMONITOR h = MonitorFromPoint(POINT{1920 + 3000, 5}, MONITOR_DEFAULTTONULL);
  EXPECT_NE(h, nullptr);
  dm.dmPelsWidth = 1234;
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &dm, nullptr, 0, nullptr), DISP_CHANGE_BADMODE);
  dm.dmPelsWidth = 1920;
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &dm, nullptr, CDS_TEST, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(cd::CurrentModeOf(cd::kGpuLuid, glasses.targetId)->width, 3840u);
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY9", &dm, nullptr, 0, nullptr), DISP_CHANGE_BADPARAM);
  cd::Fail("ChangeDisplaySettingsExA", DISP_CHANGE_FAILED);
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &dm, nullptr, 0, nullptr), DISP_CHANGE_FAILED);
  EXPECT_EQ(cd::ChangeDisplaySettingsCalls().size(), 7u);
}

TEST_F(DisplayWorld, MonitorsFollowTheTopology) {
  std::vector<HMONITOR> hs;
  EnumDisplayMonitors(nullptr, nullptr, [](HMONITOR h, HDC, LPRECT, LPARAM p) -> BOOL {
    reinterpret_cast<std::vector<HMONITOR>*>(p)->push_back(h);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&hs));
  ASSERT_EQ(hs.size(), 2u);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(hs[0], &mi));
  EXPECT_EQ(mi.rcMonitor, (RECT{0, 0, 1920, 1200}));
  EXPECT_EQ(mi.rcWork, (RECT{0, 0, 1920, 1152}));
  EXPECT_EQ(mi.dwFlags, MONITORINFOF_PRIMARY);
  EXPECT_EQ(MonitorFromPoint(POINT{1920, 0}, MONITOR_DEFAULTTONULL), hs[1]);
  EXPECT_EQ(MonitorFromPoint(POINT{-50, 10}, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_EQ(MonitorFromPoint(POINT{-50, 10}, MONITOR_DEFAULTTONEAREST), hs[0]);
  EXPECT_EQ(MonitorFromPoint(POINT{99999, 10}, MONITOR_DEFAULTTOPRIMARY), hs[0]);
  RECT straddle{1800, 0, 2500, 100};
  EXPECT_EQ(MonitorFromRect(&straddle, MONITOR_DEFAULTTONULL), hs[1]);
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3840);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1200);
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
  mi.cbSize = 12;
  EXPECT_FALSE(GetMonitorInfoA(hs[0], &mi));

  // A detached monitor's handle stops working; renumbering invalidates the old values.
  cd::SetAvailable(cd::kGpuLuid, glasses.targetId, false);
  mi.cbSize = sizeof mi;
  EXPECT_FALSE(GetMonitorInfoA(hs[1], &mi));
  EXPECT_EQ(GetLastError(), 1461u);
  cd::RenumberMonitorHandles();
  EXPECT_FALSE(GetMonitorInfoA(hs[0], &mi));
  EXPECT_TRUE(GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL), &mi));
  cd::Fail("GetScaleFactorForMonitor", E_FAIL);
  DEVICE_SCALE_FACTOR f{};
  EXPECT_EQ(GetScaleFactorForMonitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL), &f), E_FAIL);
}

TEST_F(DisplayWorld, ArrivalAndSavedConfigurationsWriteTheDisplayDatabase) {
  cd::SeedVirtualMonitor();
  std::string hklm = ctl::Registry::dump("HKLM");
  EXPECT_NE(hklm.find("GraphicsDrivers\\\\Connectivity\\\\LNX00000_"), std::string::npos) << hklm;
  EXPECT_EQ(hklm.find("Configuration\\\\"), std::string::npos);
  Query q = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  ASSERT_EQ(SetDisplayConfig(2, q.paths.data(), static_cast<UINT32>(q.modes.size()), q.modes.data(),
                             SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE),
            0);
  hklm = ctl::Registry::dump("HKLM");
  EXPECT_NE(hklm.find("GraphicsDrivers\\\\Configuration\\\\BOE0A1C0_"), std::string::npos) << hklm;
  EXPECT_NE(hklm.find("+MRG41000_"), std::string::npos) << hklm;
}

TEST_F(DisplayWorld, AnotherProcessSeesTheSameDisplays) {
  cd::SeedVirtualMonitor();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process activates the virtual monitor next to the others.
    Query all = Get(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
    if (all.rc != 0 || all.paths.size() != 3) ::_exit(2);
    all.paths[2].flags |= DISPLAYCONFIG_PATH_ACTIVE;
    for (auto& p : all.paths) {
      p.sourceInfo.modeInfoIdx = 0xFFFFFFFFu;
      p.targetInfo.modeInfoIdx = 0xFFFFFFFFu;
    }
    LONG rc = SetDisplayConfig(3, all.paths.data(), 0, nullptr,
                               SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE);
    ::_exit(rc == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(cd::IsActive(kIdd, kIddTarget));
  Query q = Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  EXPECT_EQ(q.paths.size(), 3u);
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 3);
  // Removing the monitor (the driver host's departure) is seen as well.
  ASSERT_TRUE(cd::RemoveMonitor(kIdd, kIddTarget));
  EXPECT_EQ(Get(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE).paths.size(), 2u);
}

}  // namespace
