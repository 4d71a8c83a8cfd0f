#include "w32/ctl/hid.h"

#include <cstring>

#include "../internal/hid_internal.h"

namespace w32::ctl::hid {

Device PrecisionTouchpad(int slots) {
  Device d;
  d.linkCollections = static_cast<USHORT>(slots + 1);
  for (int i = 1; i <= slots; ++i) {
    auto link = static_cast<USHORT>(i);
    d.buttons.push_back({0x0D, 0x42, link});
    d.buttons.push_back({0x0D, 0x47, link});
  }
  d.values.push_back({0x0D, 0x54, 0, 0, 10, 0, 0});
  for (int i = 1; i <= slots; ++i) {
    auto link = static_cast<USHORT>(i);
    d.values.push_back({0x0D, 0x51, link, 0, 255, 0, 0});
    d.values.push_back({0x01, 0x30, link, 0, 10000, 0, 10000, 0x11, 0x0E});
    d.values.push_back({0x01, 0x31, link, 0, 10000, 0, 10000, 0x11, 0x0E});
  }
  return d;
}

HANDLE AddDevice(const Device& device) { return detail::hid::AddDevice(device); }
void ClearDevices() { detail::hid::ClearDevices(); }

std::vector<BYTE> TouchReport(const Device& device, ULONG contactCount, const std::vector<Contact>& slots) {
  std::vector<BYTE> r(ReportLength(device), 0);
  r[0] = device.reportId;
  auto slotOf = [&](USHORT link) -> const Contact* {
    if (link == 0 || link > slots.size()) return nullptr;
    return &slots[link - 1];
  };
  std::size_t at = 1;
  for (const auto& b : device.buttons) {
    const Contact* c = slotOf(b.link);
    if (c && b.page == 0x0D && b.usage == 0x42) r[at] = c->tip ? 1 : 0;
    if (c && b.page == 0x0D && b.usage == 0x47) r[at] = c->confidence ? 1 : 0;
    ++at;
  }
  for (const auto& v : device.values) {
    LONG value = 0;
    const Contact* c = slotOf(v.link);
    if (v.page == 0x0D && v.usage == 0x54) value = static_cast<LONG>(contactCount);
    if (c && v.page == 0x0D && v.usage == 0x51) value = c->id;
    if (c && v.page == 0x01 && v.usage == 0x30) value = c->x;
    if (c && v.page == 0x01 && v.usage == 0x31) value = c->y;
    std::memcpy(&r[at], &value, 4);
    at += 4;
  }
  return r;
}

bool Send(HANDLE device, const std::vector<std::vector<BYTE>>& reports) { return detail::hid::Send(device, reports); }
std::optional<HWND> Target() { return detail::hid::Target(); }
DWORD TargetFlags() { return detail::hid::TargetFlags(); }

}  // namespace w32::ctl::hid
