// The touchpad listener over the stand-in's HID devices: registration, device descriptions and
// their scales, report parsing and the merge of frames spread over several reports.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "input/touchpad_listener.h"
#include "input_test_host.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/hid.h"
#include "w32/ctl/inject.h"

namespace pf = paneforge;
namespace hid = w32::ctl::hid;
using w32::HANDLE;
using w32::LONG;
using w32::ULONG;

namespace {

class Listener : public ::testing::Test {
 protected:
  void SetUp() override { hid::ClearDevices(); }
  void TearDown() override {
    listener.Stop();
    w32::ctl::Inject::clear();
    hid::ClearDevices();
  }
  bool Start() {
    return listener.Start([this](const pf::TouchpadReport& r) {
      std::lock_guard<std::mutex> g(m);
      frames.push_back(r);
    });
  }
  std::vector<pf::TouchpadReport> Frames() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
  bool WaitFrames(std::size_t n) {
    return testsupport::Eventually([&] { return Frames().size() >= n; });
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs;
  pf::TouchpadRawInputListener listener;
  std::mutex m;
  std::vector<pf::TouchpadReport> frames;
};

// Runs first: the parse counter is the process's, and the warning is for its first five parses.
TEST_F(Listener, DeviceWithoutContactCountFailsEveryParseAndWarnsFiveTimes) {
  hid::Device bad = hid::PrecisionTouchpad(2);
  std::erase_if(bad.values, [](const hid::Value& v) { return v.usage == 0x54; });
  HANDLE badHandle = hid::AddDevice(bad);
  hid::Device good = hid::PrecisionTouchpad(2);
  HANDLE goodHandle = hid::AddDevice(good);
  ASSERT_TRUE(Start());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(hid::Send(badHandle, {hid::TouchReport(bad, 1, {{1, 100, 100}})}));
  ASSERT_TRUE(hid::Send(goodHandle, {hid::TouchReport(good, 1, {{1, 100, 100}})}));
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(logs.countSubstring("contactCountInfo NOT valid, returning false"), 5u);
  EXPECT_TRUE(logs.containsSubstring("ParseHidReport #5: contactCountInfo NOT valid, returning false"));
  EXPECT_FALSE(logs.containsSubstring("ParseHidReport #6: contactCountInfo NOT valid"));
  EXPECT_TRUE(logs.containsSubstring("ParseHidReport #8: ccStatus=0x00110000, contactCount=1, reportLen="));
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].contacts.size(), 1u);
}

TEST_F(Listener, RegistersForTouchpadsAsSinkAndStopsHarmlessly) {
  listener.Stop();  // nothing running
  ASSERT_TRUE(Start());
  EXPECT_TRUE(logs.containsSubstring(
      "[TouchpadGestures] Registered for Precision Touchpad input (UsagePage=0x0D, Usage=0x05, RIDEV_INPUTSINK)"));
  EXPECT_TRUE(hid::Target().has_value());
  EXPECT_EQ(hid::TargetFlags(), w32::RIDEV_INPUTSINK);
  EXPECT_FALSE(Start());
  listener.Stop();
  listener.Stop();
  EXPECT_FALSE(listener.Running());
  EXPECT_FALSE(hid::Target().has_value());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Raw input message loop exited"));
}

TEST_F(Listener, StartAfterAFailedRegistrationWorks) {
  w32::ctl::Inject::arm({"RegisterRawInputDevices", 5, {}, w32::ctl::Occurrence::next(1)});
  EXPECT_FALSE(Start());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Failed to register for touchpad raw input (error 5)"));
  EXPECT_FALSE(listener.Running());
  ASSERT_TRUE(Start());  // joins the ended thread first
  EXPECT_TRUE(listener.Running());
}

TEST_F(Listener, DeviceScalesComeFromUnitsOrRanges) {
  struct Case {
    ULONG units, exp;
    LONG logicalMax, physicalMax;
    float scale;
  } cases[] = {
      {0x11, 0x0E, 10000, 10000, 0.1f},  // centimetres × 10^-2: 0.1 mm
      {0x11, 0x0F, 100, 100, 1.0f},      // × 10^-1: 1 mm
      {0x00, 0x00, 4000, 4000, 1.0f},    // no units, equal ranges
      {0x00, 0x00, 4000, 1000, 0.25f},   // no units: physical ÷ logical
      {0x00, 0x00, 4000, 0, 1.0f},       // no physical range
  };
  for (const auto& c : cases) {
    hid::Device d = hid::PrecisionTouchpad(1);
    for (auto& v : d.values)
      if (v.page == 0x01) {
        v.units = c.units;
        v.unitsExp = c.exp;
        v.logicalMax = c.logicalMax;
        v.physicalMax = c.physicalMax;
      }
    pf::TouchpadDeviceCache cache;
    ASSERT_TRUE(cache.Initialize(hid::AddDevice(d)));
    EXPECT_FLOAT_EQ(cache.xScale, c.scale) << c.units << "/" << c.exp << "/" << c.physicalMax;
    EXPECT_FLOAT_EQ(cache.yScale, c.scale);
    EXPECT_EQ(cache.slotsPerReport, 1);
    EXPECT_TRUE(cache.contactCount.Found());
  }
  for (auto kind : {hid::Preparsed::Unreadable, hid::Preparsed::Corrupt}) {
    hid::Device d = hid::PrecisionTouchpad(2);
    d.preparsed = kind;
    pf::TouchpadDeviceCache cache;
    EXPECT_FALSE(cache.Initialize(hid::AddDevice(d)));
    EXPECT_TRUE(cache.preparsed.empty());
  }
}

TEST_F(Listener, FramesSpreadOverReportsAreMerged) {
  hid::Device d = hid::PrecisionTouchpad(2);
  HANDLE h = hid::AddDevice(d);
  ASSERT_TRUE(Start());
  // Four fingers, two slots per report: count 4, then count 0.
  ASSERT_TRUE(hid::Send(h, {hid::TouchReport(d, 4, {{1, 100, 110}, {2, 200, 210}}),
                            hid::TouchReport(d, 0, {{3, 300, 310}, {4, 400, 410}})}));
  ASSERT_TRUE(WaitFrames(1));
  auto f = Frames()[0];
  EXPECT_EQ(f.contactCount, 4);
  ASSERT_EQ(f.contacts.size(), 4u);
  EXPECT_EQ(f.contacts[3].id, 4);
  EXPECT_EQ(f.contacts[3].x, 400);
  EXPECT_EQ(f.contacts[3].y, 410);
  EXPECT_FLOAT_EQ(f.xScale, 0.1f);

  // An identifier twice in a frame: delivered once, from its first report; tip-off contacts left out.
  ASSERT_TRUE(hid::Send(h, {hid::TouchReport(d, 3, {{1, 10, 10}, {2, 20, 20}})}));
  ASSERT_TRUE(hid::Send(h, {hid::TouchReport(d, 0, {{2, 99, 99}, {3, 30, 30}})}));
  ASSERT_TRUE(WaitFrames(2));
  f = Frames()[1];
  ASSERT_EQ(f.contacts.size(), 3u);
  EXPECT_EQ(f.contactCount, 3);
  EXPECT_EQ(f.contacts[1].id, 2);
  EXPECT_EQ(f.contacts[1].x, 20);

  // A frame whose reports stop early is delivered by the next report that opens one.
  ASSERT_TRUE(hid::Send(h, {hid::TouchReport(d, 4, {{1, 10, 10}, {2, 20, 20, false}})}));
  ASSERT_TRUE(hid::Send(h, {hid::TouchReport(d, 2, {{5, 50, 50}, {6, 60, 60}})}));
  ASSERT_TRUE(WaitFrames(4));
  EXPECT_EQ(Frames()[2].contactCount, 1);
  ASSERT_EQ(Frames()[2].contacts.size(), 1u);
  EXPECT_EQ(Frames()[2].contacts[0].id, 1);
  EXPECT_EQ(Frames()[3].contactCount, 2);

  // Count 0 while no frame is open: delivered as it is, tip-off slots included.
  ASSERT_TRUE(hid::Send(h, {hid::TouchReport(d, 0, {{7, 70, 70, false}, {8, 80, 80}})}));
  ASSERT_TRUE(WaitFrames(5));
  f = Frames()[4];
  EXPECT_EQ(f.contactCount, 0);
  ASSERT_EQ(f.contacts.size(), 2u);
  EXPECT_FALSE(f.contacts[0].tip);
  EXPECT_EQ(f.contacts[0].id, 7);
  EXPECT_TRUE(f.contacts[1].tip);
}

TEST_F(Listener, DeviceThatCannotBeDescribedIsIgnoredForTheListenersLife) {
  hid::Device bad = hid::PrecisionTouchpad(2);
  bad.preparsed = hid::Preparsed::Unreadable;
  HANDLE badHandle = hid::AddDevice(bad);
  hid::Device good = hid::PrecisionTouchpad(2);
  HANDLE goodHandle = hid::AddDevice(good);
  w32::ctl::Fault counter{"GetRawInputDeviceInfoW", 0, w32::ctl::ArgEquals(1, std::to_string(w32::RIDI_PREPARSEDDATA))};
  counter.passThrough = true;
  w32::ctl::Inject::arm(counter);
  ASSERT_TRUE(Start());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hid::Send(badHandle, {hid::TouchReport(bad, 1, {{1, 1, 1}})}));
  ASSERT_TRUE(hid::Send(goodHandle, {hid::TouchReport(good, 1, {{1, 1, 1}})}));
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(Frames().size(), 1u);
  // The bad device: size query and failed read, once; the good one: query and read.
  EXPECT_EQ(w32::ctl::Inject::fired("GetRawInputDeviceInfoW"), 4u);
  EXPECT_EQ(logs.countSubstring("[TouchpadGestures] Device cache initialized."), 1u);
}

TEST_F(Listener, EnumerationListsPrecisionTouchpadsOnly) {
  pf::TouchpadRawInputListener::EnumerateTouchpads();
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] No raw input devices found"));
  hid::Device other = hid::PrecisionTouchpad(1);
  other.usagePage = 0x01;
  other.usage = 0x02;
  hid::AddDevice(other);
  pf::TouchpadRawInputListener::EnumerateTouchpads();
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] No Precision Touchpad devices found"));
  hid::Device pad = hid::PrecisionTouchpad(1);
  pad.vendorId = 0x1234;
  pad.productId = 0xAB;
  hid::AddDevice(pad);
  pf::TouchpadRawInputListener::EnumerateTouchpads();
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Precision Touchpad #1: VID=0x1234 PID=0x00AB"));
}

}  // namespace
