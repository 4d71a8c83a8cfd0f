// Arbitrary device descriptions and HID packets through the device description, the report parse,
// the frame merge and both recognisers; and arbitrary backup text through the restore. Nothing
// may crash or read outside the packet; the restore fails only with the JSON library's errors.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "paneforge/touchpad_settings.h"
#include "input/touchpad_gestures.h"
#include "input/touchpad_listener.h"
#include "input/touchpad_recognizer.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/hid.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/files.h"

namespace {

namespace hid = w32::ctl::hid;

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::int32_t Long() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return static_cast<std::int32_t>(v);
  }
};

const std::uint16_t kPages[] = {0x01, 0x0D, 0x09};
const std::uint16_t kUsages[] = {0x30, 0x31, 0x42, 0x47, 0x51, 0x54, 0x05};

void FuzzDevice(Reader& in) {
  hid::Device d;
  d.reportId = in.Byte();
  d.linkCollections = in.Byte() % 9;
  int values = in.Byte() % 24;
  int buttons = in.Byte() % 24;
  d.preparsed = static_cast<hid::Preparsed>(in.Byte() % 3);
  for (int i = 0; i < values; ++i) {
    hid::Value v;
    v.page = kPages[in.Byte() % 3];
    v.usage = kUsages[in.Byte() % 7];
    v.link = in.Byte() % 10;
    std::uint8_t flags = in.Byte();
    v.absolute = flags & 1;
    v.range = flags & 2;
    v.units = flags & 4 ? 0x11 : in.Byte();
    v.unitsExp = in.Byte();
    v.logicalMin = in.Long();
    v.logicalMax = in.Long();
    v.physicalMin = in.Long();
    v.physicalMax = in.Long();
    d.values.push_back(v);
  }
  for (int i = 0; i < buttons; ++i) {
    hid::Button b;
    b.page = kPages[in.Byte() % 3];
    b.usage = kUsages[in.Byte() % 7];
    b.link = in.Byte() % 10;
    b.range = in.Byte() & 1;
    d.buttons.push_back(b);
  }
  paneforge::TouchpadDeviceCache cache;
  if (!cache.Initialize(hid::AddDevice(d))) return;

  paneforge::MultiFingerGestureRecognizer multi;
  paneforge::BasicGestureRecognizer basic;
  paneforge::AxisLockFilter filter;
  filter.SetOutput([](const paneforge::GestureEvent&) {});
  multi.SetOutput([&](const paneforge::GestureEvent& e) { filter.Process(e); });
  basic.SetOutput([&](const paneforge::GestureEvent& e) { filter.Process(e); });
  paneforge::TouchpadReportCallback deliver = [&](const paneforge::TouchpadReport& r) {
    multi.Update(r);
    basic.Update(r);
  };
  // A packet as raw input hands it on: reports of one size, as many as the bytes hold; the size is
  // the device's own or, now and then, another one.
  std::size_t size = in.Byte() & 1 ? hid::ReportLength(d) : 1 + in.Byte() % 64;
  while (in.n >= size) {
    std::vector<std::uint8_t> report(in.p, in.p + size);  // exactly the report, so ASan sees overreads
    in.p += size;
    in.n -= size;
    paneforge::TouchpadReport r;
    if (paneforge::ParseHidReport(cache, report.data(), static_cast<std::uint32_t>(report.size()), r))
      paneforge::MergeReport(cache, r, deliver);
  }
  paneforge::FlushPendingFrame(cache, deliver);
  multi.EndGesture(true);
  basic.Cancel(true);
}

void FuzzBackup(Reader& in) {
  static bool ready = [] {
    w32::ctl::TouchpadSettings::install();
    std::filesystem::create_directories(w32::NativePath(paneforge::GetTouchpadBackupPath()).parent_path());
    return true;
  }();
  (void)ready;
  w32::ctl::TouchpadSettings::seedDefaults();
  {
    std::ofstream out(w32::NativePath(paneforge::GetTouchpadBackupPath()), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(in.p), static_cast<std::streamsize>(in.n));
  }
  try {
    paneforge::RestoreTouchpadGestures(in.n % 2 == 0);
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testsupport::ScopedSimRoot* root = [] {
    spdlog::set_level(spdlog::level::off);
    return new testsupport::ScopedSimRoot();
  }();
  (void)root;
  Reader in{data, size};
  if (in.Byte() & 1)
    FuzzBackup(in);
  else
    FuzzDevice(in);
  hid::ClearDevices();
  return 0;
}
