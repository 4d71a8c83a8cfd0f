// A HID device as its capabilities describe it, kept by the layer and seeded by its control side.
#pragma once

#include <vector>

#include "w32/hid.h"

namespace w32::sim::hid {

struct Value {
  USHORT page = 0;
  USHORT usage = 0;
  USHORT link = 0;  // link collection
  LONG logicalMin = 0;
  LONG logicalMax = 0;
  LONG physicalMin = 0;
  LONG physicalMax = 0;
  ULONG units = 0;
  ULONG unitsExp = 0;
  bool absolute = true;
  bool range = false;
};

struct Button {
  USHORT page = 0;
  USHORT usage = 0;
  USHORT link = 0;
  bool range = false;
};

enum class Preparsed {
  Readable,
  Unreadable,  // the size query answers, the read gives (UINT)-1
  Corrupt,     // readable, but not preparsed data the parser knows
};

struct Device {
  USHORT usagePage = 0x0D;
  USHORT usage = 0x05;
  DWORD vendorId = 0x06CB;
  DWORD productId = 0x7E7E;
  UCHAR reportId = 1;
  USHORT linkCollections = 1;
  std::vector<Value> values;
  std::vector<Button> buttons;
  Preparsed preparsed = Preparsed::Readable;
};

}  // namespace w32::sim::hid
