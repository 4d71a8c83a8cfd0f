// The Intel USB-audio guard over the stand-in's device table.
#include "guard.h"

#include "fixture.h"
#include "w32/cfgmgr.h"
#include "w32/cfgmgr_notify.h"
#include "w32/ctl/setupapi.h"

namespace vigilor::testing {
namespace {

namespace setupapi = w32::ctl::setupapi;

constexpr char kAudio[] = "INTELAUDIO\\FUNC_01&VEN_8086&DEV_AE50\\5&1&0&0001";
constexpr char kGlassesUsb[] = "\\\\?\\USB#VID_3318&PID_0424#0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

setupapi::Device AudioDevice(const std::string& instanceId, const std::string& service, w32::ULONG problem = 0) {
  setupapi::Device d;
  d.instanceId = instanceId;
  d.service = service;
  d.hardwareIds = {"INTELAUDIO\\FUNC_01&VEN_8086"};
  d.friendlyName = "Intel USB Audio";
  if (problem) {
    d.status = w32::DN_DRIVER_LOADED;
    d.problem = problem;
  }
  return d;
}

class Guard : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    setupapi::AddDevice(AudioDevice(kAudio, "IntcUSB"));
  }
  static void SetPolicy(const char* valueJson) {
    w32::ctl::Registry::seed("HKLM", std::string(R"({"SOFTWARE\\Policies\\Quorvane\\Virelith": {"IntelUsbAudioOffloadFixEnabled": )") +
                                         valueJson + "}}");
  }
  static std::size_t Disables() { return setupapi::ClassInstallCalls().size(); }
};

TEST_F(Guard, OnlyAPolicyDwordZeroSwitchesItOff) {
  struct Case {
    const char* policy;  // null: no value
    bool acts;
  };
  const Case cases[] = {{R"({"REG_DWORD": 0})", false}, {R"({"REG_SZ": "0"})", true}, {R"({"REG_DWORD": 1})", true},
                        {nullptr, true}};
  for (const auto& c : cases) {
    testsupport::ScopedSimRoot fresh;
    w32::ctl::Processes::setToken(static_cast<w32::DWORD>(::getpid()), SystemToken());
    setupapi::AddDevice(AudioDevice(kAudio, "IntcUSB"));
    if (c.policy) SetPolicy(c.policy);
    IntcUsbGuard(true);
    EXPECT_EQ(Disables(), c.acts ? 1u : 0u) << (c.policy ? c.policy : "none");
    EXPECT_EQ(setupapi::ProblemOf(kAudio), c.acts ? w32::CM_PROB_DISABLED : 0u);
  }
}

TEST_F(Guard, GlassesOnUsbDeferTheDisableUnlessForced) {
  testsupport::LogCapture logs;
  setupapi::AddInterface(w32::GUID_DEVINTERFACE_USB_DEVICE, "\\\\?\\USB#VID_046D&PID_C52B#1#{a5dcbf10}");
  setupapi::AddInterface(w32::GUID_DEVINTERFACE_USB_DEVICE, kGlassesUsb);
  EXPECT_TRUE(IntcUsbGuardGlassesPresent());
  IntcUsbGuard(false);
  EXPECT_EQ(Disables(), 0u);
  EXPECT_TRUE(logs.contains(std::string("[] [debug] [IntcUsbGuard] IntcUSB device ") + kAudio +
                            " enabled but glasses present; deferring disable"))
      << logs.dump();

  IntcUsbGuard(true);
  const auto calls = setupapi::ClassInstallCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].instanceId, kAudio);
  EXPECT_EQ(calls[0].function, w32::DIF_PROPERTYCHANGE);
  EXPECT_EQ(calls[0].stateChange, w32::DICS_DISABLE);
  EXPECT_EQ(calls[0].scope, w32::DICS_FLAG_GLOBAL);
  EXPECT_EQ(calls[0].hwProfile, 0u);
  EXPECT_TRUE(logs.contains(std::string("[] [info] [IntcUsbGuard] IntcUSB device ") + kAudio + " is enabled; disabling"));
  EXPECT_TRUE(logs.contains(std::string("[] [info] [IntcUsbGuard] disabled IntcUSB device ") + kAudio));
  // Already disabled: untouched, without a line.
  logs.clear();
  IntcUsbGuard(true);
  EXPECT_EQ(Disables(), 1u);
  EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

TEST_F(Guard, WithoutGlassesANonForcedPassDisables) {
  setupapi::AddInterface(w32::GUID_DEVINTERFACE_USB_DEVICE, kGlassesUsb, /*present=*/false);
  EXPECT_FALSE(IntcUsbGuardGlassesPresent());
  IntcUsbGuard(false);
  EXPECT_EQ(Disables(), 1u);
}

TEST_F(Guard, AnUnreadableUsbListCountsAsGlassesPresent) {
  for (const char* call : {"CM_Get_Device_Interface_List_SizeW", "CM_Get_Device_Interface_ListW"}) {
    testsupport::ScopedSimRoot fresh;
    w32::ctl::Processes::setToken(static_cast<w32::DWORD>(::getpid()), SystemToken());
    setupapi::AddDevice(AudioDevice(kAudio, "IntcUSB"));
    setupapi::AddInterface(w32::GUID_DEVINTERFACE_USB_DEVICE, "\\\\?\\USB#VID_046D&PID_C52B#1#{a5dcbf10}");
    w32::ctl::Inject::arm({call, w32::CR_FAILURE});
    EXPECT_TRUE(IntcUsbGuardGlassesPresent()) << call;
    IntcUsbGuard(false);
    EXPECT_EQ(Disables(), 0u) << call;
    w32::ctl::Inject::clear();
    IntcUsbGuard(false);  // readable again: no glasses, so it acts
    EXPECT_EQ(Disables(), 1u) << call;
  }
}

TEST_F(Guard, OtherServicesAndDisabledDevicesArePassedOverSilently) {
  testsupport::ScopedSimRoot fresh;
  w32::ctl::Processes::setToken(static_cast<w32::DWORD>(::getpid()), SystemToken());
  testsupport::LogCapture logs;
  setupapi::AddDevice(AudioDevice("INTELAUDIO\\FUNC_02\\1", "OtherSvc"));
  setupapi::AddDevice(AudioDevice("INTELAUDIO\\FUNC_03\\1", "intcusb", w32::CM_PROB_DISABLED));
  setupapi::AddDevice(AudioDevice("HDAUDIO\\FUNC_01\\1", "IntcUSB"));  // another enumerator
  IntcUsbGuard(true);
  EXPECT_EQ(Disables(), 0u);
  EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

TEST_F(Guard, ADisableWaitingForARestartCountsAsDone) {
  testsupport::LogCapture logs;
  setupapi::DisableNeedsRestart(true);
  IntcUsbGuard(true);
  ASSERT_EQ(Disables(), 1u);
  EXPECT_TRUE(setupapi::ClassInstallCalls()[0].pending);
  EXPECT_TRUE(logs.contains(std::string("[] [warning] [IntcUsbGuard] IntcUSB device ") + kAudio +
                            " disable persisted but not yet active (reboot may be required)"))
      << logs.dump();
}

TEST_F(Guard, ClassInstallerFailuresAreLogged) {
  testsupport::LogCapture logs;
  w32::ctl::Processes::setToken(static_cast<w32::DWORD>(::getpid()), w32::ctl::Token{});  // not elevated
  IntcUsbGuard(true);
  EXPECT_TRUE(logs.contains(std::string("[] [error] [IntcUsbGuard] SetupDiCallClassInstaller failed for ") + kAudio +
                            ": 5"))
      << logs.dump();
  w32::ctl::Inject::arm({"SetupDiSetClassInstallParams", 87});
  IntcUsbGuard(true);
  EXPECT_TRUE(logs.contains(std::string("[] [error] [IntcUsbGuard] SetupDiSetClassInstallParams failed for ") + kAudio +
                            ": 87"));
  EXPECT_EQ(setupapi::ProblemOf(kAudio), 0u);
}

}  // namespace
}  // namespace vigilor::testing
