#include "w32/hid.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "internal/hid_internal.h"
#include "w32/ctl/hid.h"
#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/window.h"

namespace w32 {

// Lives with the encoding it describes (the control side calls it too).
USHORT ctl::hid::ReportLength(const ctl::hid::Device& device) {
  return static_cast<USHORT>(1 + device.buttons.size() + 4 * device.values.size());
}

namespace {

constexpr char kMagic[4] = {'W', '3', '2', 'H'};

// The layer's preparsed data: this header, then the value entries, then the button entries.
struct alignas(8) Header {
  char magic[4];
  HIDP_CAPS caps;
  UCHAR reportId;
  USHORT values;
  USHORT buttons;
};
struct alignas(8) ValueEntry {
  HIDP_VALUE_CAPS cap;
  ULONG offset;  // byte offset of the LONG in the report
};
struct alignas(8) ButtonEntry {
  HIDP_BUTTON_CAPS cap;
  ULONG offset;
};

// What button and value caps share: where the control is and which usage and data index it has.
template <class Cap>
void Place(Cap& c, USAGE page, UCHAR reportId, USHORT link, bool range, USAGE usage, USHORT index) {
  c.UsagePage = page;
  c.ReportID = reportId;
  c.LinkCollection = link;
  c.IsRange = range;
  c.ReportCount = 1;
  if (range) {
    c.Range.UsageMin = c.Range.UsageMax = usage;
    c.Range.DataIndexMin = c.Range.DataIndexMax = index;
  } else {
    c.NotRange.Usage = usage;
    c.NotRange.DataIndex = index;
  }
}

std::vector<BYTE> Encode(const ctl::hid::Device& d) {
  Header h{};
  std::memcpy(h.magic, kMagic, 4);
  h.caps.Usage = d.usage;
  h.caps.UsagePage = d.usagePage;
  h.caps.InputReportByteLength = ctl::hid::ReportLength(d);
  h.caps.NumberLinkCollectionNodes = d.linkCollections;
  h.caps.NumberInputButtonCaps = static_cast<USHORT>(d.buttons.size());
  h.caps.NumberInputValueCaps = static_cast<USHORT>(d.values.size());
  h.caps.NumberInputDataIndices = static_cast<USHORT>(d.buttons.size() + d.values.size());
  h.reportId = d.reportId;
  h.values = static_cast<USHORT>(d.values.size());
  h.buttons = static_cast<USHORT>(d.buttons.size());
  std::vector<BYTE> out(sizeof(Header) + d.values.size() * sizeof(ValueEntry) + d.buttons.size() * sizeof(ButtonEntry));
  std::memcpy(out.data(), &h, sizeof h);
  std::size_t at = sizeof(Header);
  USHORT index = 0;
  ULONG offset = 1;
  std::vector<ButtonEntry> buttons;
  for (const auto& b : d.buttons) {
    ButtonEntry e{};
    Place(e.cap, b.page, d.reportId, b.link, b.range, b.usage, index);
    e.cap.IsAbsolute = TRUE;
    e.offset = offset++;
    ++index;
    buttons.push_back(e);
  }
  for (const auto& v : d.values) {
    ValueEntry e{};
    Place(e.cap, v.page, d.reportId, v.link, v.range, v.usage, index);
    e.cap.IsAbsolute = v.absolute;
    e.cap.BitSize = 32;
    e.cap.UnitsExp = v.unitsExp;
    e.cap.Units = v.units;
    e.cap.LogicalMin = v.logicalMin;
    e.cap.LogicalMax = v.logicalMax;
    e.cap.PhysicalMin = v.physicalMin;
    e.cap.PhysicalMax = v.physicalMax;
    e.offset = offset;
    offset += 4;
    ++index;
    std::memcpy(out.data() + at, &e, sizeof e);
    at += sizeof e;
  }
  for (const auto& e : buttons) {
    std::memcpy(out.data() + at, &e, sizeof e);
    at += sizeof e;
  }
  if (d.preparsed == ctl::hid::Preparsed::Corrupt) out[0] = 'X';
  return out;
}

// A view of preparsed data; null header when it is not the layer's.
struct View {
  const Header* header = nullptr;
  const ValueEntry* values = nullptr;
  const ButtonEntry* buttons = nullptr;
};

View Parse(PHIDP_PREPARSED_DATA data) {
  View v;
  auto* bytes = reinterpret_cast<const BYTE*>(data);
  if (!bytes || std::memcmp(bytes, kMagic, 4) != 0) return v;
  v.header = reinterpret_cast<const Header*>(bytes);
  v.values = reinterpret_cast<const ValueEntry*>(bytes + sizeof(Header));
  v.buttons = reinterpret_cast<const ButtonEntry*>(bytes + sizeof(Header) + v.header->values * sizeof(ValueEntry));
  return v;
}

USAGE UsageOf(const HIDP_VALUE_CAPS& c) { return c.IsRange ? c.Range.UsageMin : c.NotRange.Usage; }
USAGE UsageOf(const HIDP_BUTTON_CAPS& c) { return c.IsRange ? c.Range.UsageMin : c.NotRange.Usage; }

NTSTATUS CheckReport(const View& v, HIDP_REPORT_TYPE type, const CHAR* report, ULONG length) {
  if (!v.header) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  if (type != HidP_Input) return HIDP_STATUS_INVALID_REPORT_TYPE;
  if (!report || length != v.header->caps.InputReportByteLength) return HIDP_STATUS_INVALID_REPORT_LENGTH;
  if (static_cast<UCHAR>(report[0]) != v.header->reportId) return HIDP_STATUS_INCOMPATIBLE_REPORT_ID;
  return HIDP_STATUS_SUCCESS;
}

const ValueEntry* FindValue(const View& v, USAGE page, USHORT link, USAGE usage) {
  for (USHORT i = 0; i < v.header->values; ++i) {
    const auto& e = v.values[i];
    if (e.cap.UsagePage == page && e.cap.LinkCollection == link && UsageOf(e.cap) == usage) return &e;
  }
  return nullptr;
}

LONG ReadLong(const CHAR* report, ULONG offset) {
  LONG value;
  std::memcpy(&value, report + offset, 4);
  return value;
}

struct Dev {
  ctl::hid::Device description;
  std::vector<BYTE> preparsed;
};

struct State {
  std::mutex mutex;
  std::vector<std::pair<std::uintptr_t, Dev>> devices;  // in the order added
  std::uintptr_t nextDevice = 0x7D0010;
  std::map<std::uintptr_t, std::vector<BYTE>> packets;  // the last packets, by raw-input handle
  std::uintptr_t nextPacket = 0x7E0010;
  std::optional<HWND> target;
  DWORD flags = 0;
};

State& S() {
  static State* s = new State();
  return *s;
}

constexpr std::size_t kPacketsKept = 4096;

Dev* DeviceLocked(HANDLE h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  for (auto& [k, d] : S().devices)
    if (k == v) return &d;
  return nullptr;
}

}  // namespace

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, HIDP_CAPS* caps) {
  if (auto code = sim::Injected("HidP_GetCaps")) return static_cast<NTSTATUS>(*code);
  View v = Parse(data);
  if (!v.header) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  if (caps) *caps = v.header->caps;
  return HIDP_STATUS_SUCCESS;
}

// The caps of one kind: BUFFER_TOO_SMALL (with the count) when the room is short.
template <class Cap, class Entry>
NTSTATUS CopyCaps(const View& v, HIDP_REPORT_TYPE type, const Entry* entries, USHORT n, Cap* caps, USHORT* length) {
  if (!v.header) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  if (type != HidP_Input) return HIDP_STATUS_INVALID_REPORT_TYPE;
  if (!length) return HIDP_STATUS_BUFFER_TOO_SMALL;
  if (*length < n || (n && !caps)) {
    *length = n;
    return HIDP_STATUS_BUFFER_TOO_SMALL;
  }
  for (USHORT i = 0; i < n; ++i) caps[i] = entries[i].cap;
  *length = n;
  return HIDP_STATUS_SUCCESS;
}

NTSTATUS HidP_GetValueCaps(HIDP_REPORT_TYPE type, HIDP_VALUE_CAPS* caps, USHORT* length, PHIDP_PREPARSED_DATA data) {
  if (auto code = sim::Injected("HidP_GetValueCaps")) return static_cast<NTSTATUS>(*code);
  View v = Parse(data);
  return CopyCaps(v, type, v.values, v.header ? v.header->values : USHORT{0}, caps, length);
}

NTSTATUS HidP_GetButtonCaps(HIDP_REPORT_TYPE type, HIDP_BUTTON_CAPS* caps, USHORT* length, PHIDP_PREPARSED_DATA data) {
  if (auto code = sim::Injected("HidP_GetButtonCaps")) return static_cast<NTSTATUS>(*code);
  View v = Parse(data);
  return CopyCaps(v, type, v.buttons, v.header ? v.header->buttons : USHORT{0}, caps, length);
}

NTSTATUS HidP_GetUsageValue(HIDP_REPORT_TYPE type, USAGE page, USHORT link, USAGE usage, ULONG* value,
                            PHIDP_PREPARSED_DATA data, CHAR* report, ULONG length) {
  View v = Parse(data);
  if (NTSTATUS s = CheckReport(v, type, report, length); s != HIDP_STATUS_SUCCESS) return s;
  const ValueEntry* e = FindValue(v, page, link, usage);
  if (!e) return HIDP_STATUS_USAGE_NOT_FOUND;
  if (value) *value = static_cast<ULONG>(ReadLong(report, e->offset));
  return HIDP_STATUS_SUCCESS;
}

NTSTATUS HidP_GetScaledUsageValue(HIDP_REPORT_TYPE type, USAGE page, USHORT link, USAGE usage, LONG* value,
                                  PHIDP_PREPARSED_DATA data, CHAR* report, ULONG length) {
  View v = Parse(data);
  if (NTSTATUS s = CheckReport(v, type, report, length); s != HIDP_STATUS_SUCCESS) return s;
  const ValueEntry* e = FindValue(v, page, link, usage);
  if (!e) return HIDP_STATUS_USAGE_NOT_FOUND;
  const auto& c = e->cap;
  LONG raw = ReadLong(report, e->offset);
  if (c.LogicalMax <= c.LogicalMin || raw < c.LogicalMin || raw > c.LogicalMax) return HIDP_STATUS_BAD_LOG_PHY_VALUES;
  long long scaled = raw;
  if (c.PhysicalMax != c.PhysicalMin) {
    scaled = static_cast<long long>(c.PhysicalMin) +
             (static_cast<long long>(raw) - c.LogicalMin) * (static_cast<long long>(c.PhysicalMax) - c.PhysicalMin) /
                 (static_cast<long long>(c.LogicalMax) - c.LogicalMin);
  }
  if (value) *value = static_cast<LONG>(scaled);
  return HIDP_STATUS_SUCCESS;
}

ULONG HidP_MaxUsageListLength(HIDP_REPORT_TYPE type, USAGE page, PHIDP_PREPARSED_DATA data) {
  View v = Parse(data);
  if (!v.header || type != HidP_Input) return 0;
  ULONG n = 0;
  for (USHORT i = 0; i < v.header->buttons; ++i)
    if (page == 0 || v.buttons[i].cap.UsagePage == page) ++n;
  return n;
}

NTSTATUS HidP_GetUsages(HIDP_REPORT_TYPE type, USAGE page, USHORT link, USAGE* list, ULONG* listLength,
                        PHIDP_PREPARSED_DATA data, CHAR* report, ULONG length) {
  View v = Parse(data);
  if (NTSTATUS s = CheckReport(v, type, report, length); s != HIDP_STATUS_SUCCESS) return s;
  if (!listLength) return HIDP_STATUS_BUFFER_TOO_SMALL;
  std::vector<USAGE> on;
  bool any = false;
  for (USHORT i = 0; i < v.header->buttons; ++i) {
    const auto& e = v.buttons[i];
    if (e.cap.UsagePage != page || e.cap.LinkCollection != link) continue;
    any = true;
    if (report[e.offset] != 0) on.push_back(UsageOf(e.cap));
  }
  if (!any) return HIDP_STATUS_USAGE_NOT_FOUND;
  if (on.size() > *listLength || (!on.empty() && !list)) {
    *listLength = static_cast<ULONG>(on.size());
    return HIDP_STATUS_BUFFER_TOO_SMALL;
  }
  std::copy(on.begin(), on.end(), list);
  *listLength = static_cast<ULONG>(on.size());
  return HIDP_STATUS_SUCCESS;
}

UINT GetRawInputDeviceList(RAWINPUTDEVICELIST* list, UINT* count, UINT cbSize) {
  const UINT kFail = static_cast<UINT>(-1);
  if (auto code = sim::Injected("GetRawInputDeviceList")) {
    SetLastError(*code);
    return kFail;
  }
  if (!count || cbSize != sizeof(RAWINPUTDEVICELIST)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFail;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  auto n = static_cast<UINT>(S().devices.size());
  if (!list) {
    *count = n;
    return 0;
  }
  if (*count < n) {
    *count = n;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return kFail;
  }
  for (UINT i = 0; i < n; ++i) list[i] = {reinterpret_cast<HANDLE>(S().devices[i].first), RIM_TYPEHID};
  return n;
}

UINT GetRawInputDeviceInfoW(HANDLE device, UINT command, LPVOID data, UINT* size) {
  const UINT kFail = static_cast<UINT>(-1);
  if (auto code = sim::Injected("GetRawInputDeviceInfoW", device, command)) {
    SetLastError(*code);
    return kFail;
  }
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFail;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  Dev* d = DeviceLocked(device);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kFail;
  }
  std::vector<BYTE> bytes;
  UINT units = 0;
  if (command == RIDI_PREPARSEDDATA) {
    bytes = d->preparsed;
    units = static_cast<UINT>(bytes.size());
  } else if (command == RIDI_DEVICEINFO) {
    RID_DEVICE_INFO info{};
    info.cbSize = sizeof info;
    info.dwType = RIM_TYPEHID;
    info.hid = {d->description.vendorId, d->description.productId, 1, d->description.usagePage, d->description.usage};
    bytes.assign(reinterpret_cast<BYTE*>(&info), reinterpret_cast<BYTE*>(&info) + sizeof info);
    units = sizeof info;
  } else if (command == RIDI_DEVICENAME) {
    std::u16string name(u"\\\\?\\HID#TOUCHPAD");
    name.push_back(u'\0');
    bytes.assign(reinterpret_cast<const BYTE*>(name.data()), reinterpret_cast<const BYTE*>(name.data() + name.size()));
    units = static_cast<UINT>(name.size());
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFail;
  }
  if (!data) {
    *size = units;
    return 0;
  }
  if (command == RIDI_DEVICEINFO && static_cast<RID_DEVICE_INFO*>(data)->cbSize != sizeof(RID_DEVICE_INFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFail;
  }
  if (*size < units) {
    *size = units;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return kFail;
  }
  if (command == RIDI_PREPARSEDDATA && d->description.preparsed == ctl::hid::Preparsed::Unreadable) {
    SetLastError(ERROR_INVALID_DATA);
    return kFail;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  return units;
}

namespace detail::hid {

void Register(HWND target, DWORD flags) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (flags & RIDEV_REMOVE) {
    S().target.reset();
    S().flags = 0;
  } else {
    S().target = target;
    S().flags = flags;
  }
}

std::optional<UINT> RawData(HRAWINPUT handle, UINT command, LPVOID data, UINT* size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().packets.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == S().packets.end()) return std::nullopt;
  UINT bytes = command == RID_HEADER ? static_cast<UINT>(sizeof(RAWINPUTHEADER)) : static_cast<UINT>(it->second.size());
  if (!data) {
    *size = bytes;
    return 0u;
  }
  if (*size < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<UINT>(-1);
  }
  std::memcpy(data, it->second.data(), bytes);
  return bytes;
}

HANDLE AddDevice(const ctl::hid::Device& device) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::uintptr_t h = S().nextDevice;
  S().nextDevice += 4;
  S().devices.emplace_back(h, Dev{device, Encode(device)});
  return reinterpret_cast<HANDLE>(h);
}

void ClearDevices() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().devices.clear();
  S().packets.clear();
}

bool Send(HANDLE device, const std::vector<std::vector<BYTE>>& reports) {
  HWND target = nullptr;
  DWORD flags = 0;
  std::uintptr_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (!S().target) return false;
    target = *S().target;
    flags = S().flags;
    DWORD each = reports.empty() ? 0 : static_cast<DWORD>(reports.front().size());
    std::vector<BYTE> packet(offsetof(RAWINPUT, data) + 8 + each * reports.size());
    RAWINPUTHEADER h{};
    h.dwType = RIM_TYPEHID;
    h.dwSize = static_cast<DWORD>(packet.size());
    h.hDevice = device;
    h.wParam = (flags & RIDEV_INPUTSINK) ? 1 : 0;
    std::memcpy(packet.data(), &h, sizeof h);
    DWORD count = static_cast<DWORD>(reports.size());
    std::memcpy(packet.data() + sizeof h, &each, 4);
    std::memcpy(packet.data() + sizeof h + 4, &count, 4);
    std::size_t at = sizeof h + 8;
    for (const auto& r : reports) {
      std::memcpy(packet.data() + at, r.data(), std::min<std::size_t>(r.size(), each));
      at += each;
    }
    handle = S().nextPacket;
    S().nextPacket += 4;
    S().packets[handle] = std::move(packet);
    while (S().packets.size() > kPacketsKept) S().packets.erase(S().packets.begin());
  }
  if (!(flags & RIDEV_INPUTSINK) && GetForegroundWindow() != target) return true;
  PostMessageW(target, WM_INPUT, (flags & RIDEV_INPUTSINK) ? 1 : 0, static_cast<LPARAM>(handle));
  return true;
}

std::optional<HWND> Target() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().target;
}

DWORD TargetFlags() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().flags;
}

}  // namespace detail::hid
}  // namespace w32
