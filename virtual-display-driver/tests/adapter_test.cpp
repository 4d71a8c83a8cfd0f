// Driver entry and the default render GPU. The driver's process-wide state starts fresh only in a
// new process, so each case runs first in its own process.
#include <cstdlib>

#include "driver_fixture.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/errors.h"

using namespace w32;
using namespace vddtest;

namespace {

// Runs the body in a child process and expects it to return true.
template <class Body>
void InFreshProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

bool JournalHas(const std::string& prefix) {
  for (auto& l : DriverHost::Journal())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(AdapterChoice, LastIntelArcAdapterIsSelectedAndApplied) {
  testsupport::ScopedSimRoot root;
  SeedMachineFolders();
  ctl::D3D11::SeedAdapter(LUID{0x101, 0}, "GPU Arc A", 0x8086);
  ctl::D3D11::SeedAdapter(LUID{0x202, 0}, "Other", 0x10DE);
  ctl::D3D11::SeedAdapter(LUID{0x303, 7}, "GPU Arc B", 0x8086);
  ctl::D3D11::SeedAdapter(LUID{0x404, 0}, "GPU ARC C", 0x8086);
  ASSERT_EQ(DriverHost::Start(&DriverEntry), 0);
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Started driver, version 1.1.14");
  EXPECT_TRUE(Logged("Assigned GPU: GPU Arc B, LUID: 771-7"));
  EXPECT_TRUE(Logged("AdapterInitFinished: AdapterInitStatus=0x00000000"));
  EXPECT_TRUE(Logged("applying adapter GPU Arc B"));
  EXPECT_TRUE(JournalHas("IddCxAdapterSetRenderAdapter 00000007-00000303"));
  // The log line's stamp is "[%Y-%m-%d %X] ".
  std::ifstream in(NativePath(u"C:\\ProgramData\\Quorvane\\VirtualDisplay\\vdlog.txt"));
  std::string raw;
  std::getline(in, raw);
  ASSERT_GE(raw.size(), 22u);
  EXPECT_EQ(raw[0], '[');
  EXPECT_EQ(raw[5], '-');
  EXPECT_EQ(raw[11], ' ');
  EXPECT_EQ(raw[14], ':');
  EXPECT_EQ(raw.substr(20, 2), "] ");
  DriverHost::Stop();
}

TEST(AdapterChoice, NoMatchingAdapterLeavesNothingSelected) {
  InFreshProcess([&] {
    testsupport::ScopedSimRoot root;
    SeedMachineFolders();
    ctl::D3D11::SeedAdapter(LUID{0x202, 0}, "Other", 0x10DE);
    ctl::D3D11::SeedAdapter(LUID{0x404, 0}, "GPU ARC C", 0x8086);
    ctl::D3D11::SeedAdapter(LUID{0x505, 0}, "Arc Pro", 0x10DE);
    bool ok = DriverHost::Start(&DriverEntry) == 0 && Logged("No GPU found or set.") &&
              !JournalHas("IddCxAdapterSetRenderAdapter") &&
              Logged("AdapterInitFinished: AdapterInitStatus=0x00000000");
    // A failing adapter initialisation applies nothing either.
    DriverHost::Stop();
    return ok;
  });
}

TEST(AdapterChoice, FailedAdapterInitAppliesNothing) {
  InFreshProcess([&] {
    testsupport::ScopedSimRoot root;
    SeedMachineFolders();
    ctl::D3D11::SeedAdapter(LUID{0x303, 0}, "GPU Arc B", 0x8086);
    DriverHost::Fail("AdapterInitStatus", static_cast<NTSTATUS>(0xC0000001u));
    bool ok = DriverHost::Start(&DriverEntry) == 0 && Logged("AdapterInitFinished: AdapterInitStatus=0xC0000001") &&
              !JournalHas("IddCxAdapterSetRenderAdapter");
    DriverHost::Stop();
    return ok;
  });
}

TEST(AdapterChoice, FailingDriverCreationIsReturnedWithoutTheStartLine) {
  InFreshProcess([&] {
    testsupport::ScopedSimRoot root;
    SeedMachineFolders();
    DriverHost::Fail("WdfDriverCreate", static_cast<NTSTATUS>(0xC000009Au));
    bool ok = DriverHost::Start(&DriverEntry) == static_cast<NTSTATUS>(0xC000009Au) &&
              !Logged("Started driver, version 1.1.14");
    return ok;
  });
}

TEST(DriverLog, AFailingOpenIsReportedToTheDebuggerOnce) {
  InFreshProcess([&] {
    testsupport::ScopedSimRoot root;
    SeedLogFolders();
    ctl::Files::failPath("open", "vdlog.txt", ERROR_ACCESS_DENIED);
    vdd::vddlog("first");
    vdd::vddlog("second");
    auto out = ctl::Files::debugOutput();
    bool ok = out.size() == 1 &&
              out[0].rfind("vddlog: CreateFile failed err=5 path=C:\\ProgramData\\Quorvane\\VirtualDisplay\\vdlog.txt",
                           0) == 0 &&
              LogLines().empty();
    return ok;
  });
}

TEST(DriverLog, FirstLineCreatesTheFoldersAndLinesAppend) {
  InFreshProcess([&] {
    testsupport::ScopedSimRoot root;
    SeedMachineFolders();
    vdd::vddlog("one");
    vdd::vddlog(u"two");
    vdd::vddlog(static_cast<const char*>(nullptr));
    auto lines = LogLines();
    bool ok = lines.size() == 3 && lines[0] == "one" && lines[1] == "two" && lines[2].empty();
    return ok;
  });
}

constexpr char kProtectedLogFolder[] = "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;UD)(A;OICI;0x1200a9;;;WD)";

TEST(DriverLog, TheLogFolderIsProtectedAndTheSharedParentKeepsItsOwn) {
  // Whether the log folder was there before the driver's first line.
  for (bool logFolderExisted : {false, true}) {
    SCOPED_TRACE(logFolderExisted);
    InFreshProcess([&] {
      testsupport::ScopedSimRoot root;
      SeedMachineFolders();
      CreateDirectoryW(u"C:\\ProgramData\\Quorvane", nullptr);
      ctl::Files::setSecurity(u"C:\\ProgramData\\Quorvane", "D:(A;OICI;FA;;;WD)");
      if (logFolderExisted) CreateDirectoryW(u"C:\\ProgramData\\Quorvane\\VirtualDisplay", nullptr);
      vdd::vddlog("one");
      bool ok = LogLines().size() == 1 &&
                ctl::Files::securityOf(u"C:\\ProgramData\\Quorvane\\VirtualDisplay") == kProtectedLogFolder &&
                ctl::Files::securityOf(u"C:\\ProgramData\\Quorvane") == "D:(A;OICI;FA;;;WD)";
      return ok;
    });
  }
}

TEST(DriverLog, WithoutADescriptorNoFolderIsCreated) {
  InFreshProcess([&] {
    testsupport::ScopedSimRoot root;
    SeedMachineFolders();
    ctl::Inject::arm({"ConvertStringSecurityDescriptorToSecurityDescriptorW", ERROR_NOT_ENOUGH_MEMORY});
    vdd::vddlog("one");
    auto out = ctl::Files::debugOutput();
    bool ok = GetFileAttributesW(u"C:\\ProgramData\\Quorvane") == INVALID_FILE_ATTRIBUTES && out.size() == 1 &&
              out[0].rfind("vddlog: CreateFile failed err=3 ", 0) == 0;
    return ok;
  });
}

}  // namespace
