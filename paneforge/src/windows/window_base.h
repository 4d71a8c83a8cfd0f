// The operations every window-like record offers (the live window record and the layout
// snapshot's window records share them, in this order).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace paneforge {

class WindowBase {
 public:
  virtual ~WindowBase() = default;
  virtual std::u16string GetTitle() = 0;
  virtual const std::u16string& GetWindowClass() = 0;
  virtual const std::u16string& GetProcessName() = 0;
  virtual std::uint32_t GetProcessId() = 0;
  virtual std::uint32_t GetStyle() = 0;
  virtual std::uint32_t GetExStyle() = 0;
  virtual bool IsAltTabWindow() = 0;
  virtual bool IsDesktop() = 0;
  virtual bool IsVisible() = 0;
  // Where a record whose class and process name never change keeps the fixed name lists'
  // matches on those two, worked out once; null for a record that may change.
  virtual std::atomic<std::uint8_t>* FixedListMatches() { return nullptr; }
};

}  // namespace paneforge
