// Control side of HID devices: devices described by their capabilities, the ready-made precision
// touchpad, and the input reports and packets such a device sends.
#pragma once

#include <optional>
#include <vector>

#include "w32/hid.h"
#include "w32/window.h"
#include "w32/sim/hid_records.h"

namespace w32::ctl::hid {

using Value = sim::hid::Value;

using Button = sim::hid::Button;

using Preparsed = sim::hid::Preparsed;

using Device = sim::hid::Device;

// Report layout: byte 0 the report id, then one byte per button (non-zero: on), then four bytes
// per value (little-endian LONG), in the order the device lists them; data indices likewise.
USHORT ReportLength(const Device& device);

// A precision touchpad reporting `slots` contacts per report: link collection 0 holds the Contact
// Count (0x0D/0x54, logical 0..10), link collection k (1..slots) the Tip Switch (0x42) and
// Confidence (0x47) buttons and the Contact Identifier (0x51), X (0x01/0x30) and Y (0x01/0x31)
// values. X and Y run 0..10000 logical and physical with units 0x11 and exponent 0x0E: 0.1 mm.
Device PrecisionTouchpad(int slots = 5);

// Adds the device; its handle is what raw input and GetRawInputDeviceList give.
HANDLE AddDevice(const Device& device);
void ClearDevices();

struct Contact {
  LONG id = 0;
  LONG x = 0;
  LONG y = 0;
  bool tip = true;
  bool confidence = true;
};

// One input report of a device laid out as PrecisionTouchpad is: the contact count, and the
// contacts in slot order (link collection i + 1); slots without a contact stay zero. Controls the
// device lacks are left out.
std::vector<BYTE> TouchReport(const Device& device, ULONG contactCount, const std::vector<Contact>& slots);

// The device sends one raw-input packet holding these reports (all of one size): WM_INPUT to the
// window registered for its usage (with RIDEV_INPUTSINK also while another window has the focus).
// False when no window is registered.
bool Send(HANDLE device, const std::vector<std::vector<BYTE>>& reports);

// The window registered for precision-touchpad input, with its flags.
std::optional<HWND> Target();
DWORD TargetFlags();

}  // namespace w32::ctl::hid
