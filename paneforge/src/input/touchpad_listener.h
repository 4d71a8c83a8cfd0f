// Precision-touchpad raw input to touch frames: one listener thread with a message-only window, a
// description of each device's reports, the parse of one report and the merge of frames a device
// spreads over several reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "virelith/support/stoppable_thread.h"
#include "w32/hid.h"
#include "w32/window.h"

namespace paneforge {

// Where one HID control lies; 0xFFFF in link collection or data index: not found.
struct HidUsageRef {
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::uint16_t linkCollection = 0xFFFF;
  std::uint16_t dataIndex = 0xFFFF;
  bool Found() const { return linkCollection != 0xFFFF && dataIndex != 0xFFFF; }
};

struct ContactSlotUsages {
  HidUsageRef tipSwitch{0x0D, 0x42};
  HidUsageRef confidence{0x0D, 0x47};
  HidUsageRef contactId{0x0D, 0x51};
  HidUsageRef x{0x01, 0x30};
  HidUsageRef y{0x01, 0x31};
  bool Valid() const { return tipSwitch.Found() && contactId.Found() && x.Found() && y.Found(); }
};

struct TouchpadContact {
  std::int32_t id = 0;
  std::int32_t x = 0;  // device units; times the report's scale gives mm
  std::int32_t y = 0;
  bool tip = false;
  bool confidence = false;
};

struct TouchpadReport {
  std::int32_t contactCount = 0;
  float xScale = 1.0f;  // mm per unit
  float yScale = 1.0f;
  std::vector<TouchpadContact> contacts;
};

// The merge state of one device's frame. Its buffers keep their room from frame to frame, so a
// report costs no allocation once the device's contacts have been seen.
struct PendingFrame {
  std::vector<TouchpadContact> contacts;
  std::vector<std::int32_t> ids;  // sorted
  TouchpadReport delivered;  // the frame handed out, its contacts swapped with `contacts`
  std::int32_t expectedContacts = 0;
  std::int32_t reportsNeeded = 0;
  std::int32_t reportsReceived = 0;
  bool collecting = false;
  float xScale = 1.0f;
  float yScale = 1.0f;
};

struct TouchpadDeviceCache {
  std::vector<std::uint8_t> preparsed;  // empty when the device could not be described
  w32::HIDP_CAPS caps{};
  HidUsageRef contactCount{0x0D, 0x54};
  std::vector<ContactSlotUsages> slots;  // by link collection
  float xScale = 1.0f;
  float yScale = 1.0f;
  std::int32_t slotsPerReport = 1;
  PendingFrame pending;
  TouchpadReport report;  // each report parsed in turn
  bool initialized = false;

  bool Initialize(w32::HANDLE device);
  w32::PHIDP_PREPARSED_DATA Preparsed() const {
    return preparsed.empty() ? nullptr
                             : reinterpret_cast<w32::PHIDP_PREPARSED_DATA>(const_cast<std::uint8_t*>(preparsed.data()));
  }
};

// One report into `out` (contacts of every valid slot, tip-off ones included).
bool ParseHidReport(const TouchpadDeviceCache& cache, const std::uint8_t* report, std::uint32_t length,
                    TouchpadReport& out);
void IsUsageOn(const HidUsageRef& usage, w32::PHIDP_PREPARSED_DATA preparsed, const std::uint8_t* report,
               std::uint32_t length, bool& on);

using TouchpadReportCallback = std::function<void(const TouchpadReport&)>;

// The frame merge of one device, apart from the window so it can be fed packets directly.
void MergeReport(TouchpadDeviceCache& cache, const TouchpadReport& report, const TouchpadReportCallback& deliver);
void FlushPendingFrame(TouchpadDeviceCache& cache, const TouchpadReportCallback& deliver);

// Each start runs a thread of its own with what it reads (its window, buffer, device table and
// the report callback): Stop does not wait for a thread inside the client's callback (the report
// callback leads there), which is let go, delivers nothing more and ends once it returns, while a
// next start already runs beside it.
class TouchpadRawInputListener {
 public:
  TouchpadRawInputListener() = default;
  ~TouchpadRawInputListener();
  TouchpadRawInputListener(const TouchpadRawInputListener&) = delete;
  TouchpadRawInputListener& operator=(const TouchpadRawInputListener&) = delete;

  bool Start(TouchpadReportCallback callback);
  void Stop();
  bool Running() const;
  static void EnumerateTouchpads();

  // One raw-input packet (header and reports), as the window procedure hands it on.
  void OnPacket(const w32::RAWINPUT& packet);

 private:
  struct Run {
    std::atomic<w32::HWND> window{nullptr};
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{false};  // Stop came: nothing more is delivered
    TouchpadReportCallback callback;
    std::vector<std::uint8_t> buffer;
    std::unordered_map<w32::HANDLE, TouchpadDeviceCache> devices;

    void ThreadProc(w32::HANDLE ready, bool* result);
    void OnRawInput(w32::HRAWINPUT input);
    void OnPacket(const w32::RAWINPUT& packet);
  };
  static w32::LRESULT WindowProc(w32::HWND hwnd, w32::UINT msg, w32::WPARAM wParam, w32::LPARAM lParam);

  std::shared_ptr<Run> run_;
  StoppableThread thread_;
};

}  // namespace paneforge
