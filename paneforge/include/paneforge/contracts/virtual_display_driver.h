// What the engine and the virtual display driver agree on: the control device, its
// control codes and the byte records that cross it. Both sides include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "w32/types.h"

namespace paneforge::vdd {

// The driver's control device (a buffered device I/O control of type 0x23, FILE_ANY_ACCESS).
inline constexpr char16_t kControlDeviceName[] = u"\\\\.\\VirelithVirtualDisplay";
inline constexpr w32::DWORD kDeviceType = 0x23;
inline constexpr w32::DWORD kMethodBuffered = 0;
inline constexpr w32::DWORD kFileAnyAccess = 0;

inline constexpr w32::DWORD IOCTL_ENABLE_MONITOR = w32::CTL_CODE(kDeviceType, 0x800, kMethodBuffered, kFileAnyAccess);
inline constexpr w32::DWORD IOCTL_DISABLE_MONITOR = w32::CTL_CODE(kDeviceType, 0x801, kMethodBuffered, kFileAnyAccess);
// Known to the driver only as an unknown code; the engine never sends it.
inline constexpr w32::DWORD IOCTL_UNUSED_0x802 = w32::CTL_CODE(kDeviceType, 0x802, kMethodBuffered, kFileAnyAccess);
inline constexpr w32::DWORD IOCTL_NOTIFY_SHARED_TEXTURE = w32::CTL_CODE(kDeviceType, 0x803, kMethodBuffered, kFileAnyAccess);
inline constexpr w32::DWORD IOCTL_GET_STATUS = w32::CTL_CODE(kDeviceType, 0x804, kMethodBuffered, kFileAnyAccess);
static_assert(IOCTL_ENABLE_MONITOR == 0x232000);
static_assert(IOCTL_DISABLE_MONITOR == 0x232004);
static_assert(IOCTL_UNUSED_0x802 == 0x232008);
static_assert(IOCTL_NOTIFY_SHARED_TEXTURE == 0x23200C);
static_assert(IOCTL_GET_STATUS == 0x232010);

// Completion statuses the driver's control handler produces.
inline constexpr w32::NTSTATUS kStatusInternalError = static_cast<w32::NTSTATUS>(0xC00000E5u);  // exception in the handler
inline constexpr w32::NTSTATUS kStatusNoDeviceContext = static_cast<w32::NTSTATUS>(0xC01E032Bu);  // request before a device context
inline constexpr w32::NTSTATUS kStatusInvalidDeviceRequest = static_cast<w32::NTSTATUS>(0xC0000010u);  // unknown code
inline constexpr w32::NTSTATUS kStatusBufferTooSmall = static_cast<w32::NTSTATUS>(0xC0000023u);  // GET_STATUS output short

inline constexpr std::uint32_t kMaxMonitors = 16;

// Default mode of a monitor whose target is not in the mode list (mode 0).
inline constexpr std::uint32_t kDefaultModeWidth = 1920;
inline constexpr std::uint32_t kDefaultModeHeight = 1080;
inline constexpr std::uint32_t kDefaultModeRefreshRate = 60;

// Shared texture of monitor n: this prefix followed by n in decimal (0..15).
inline constexpr char kSharedTexturePrefix[] = "Global\\VirelithDevozeVDD";
inline constexpr char16_t kSharedTexturePrefixW[] = u"Global\\VirelithDevozeVDD";

// How the engine recognises the driver's monitors and adapter.
inline constexpr char kEdidManufacturer[] = "LNX";
inline constexpr char16_t kMonitorDeviceIdMarker[] = u"LNX0000";
inline constexpr char16_t kMonitorFriendlyName[] = u"IDD HDR";
inline constexpr char kAdapterDescription[] = "Virelith Virtual Display";
inline constexpr char16_t kAdapterDescriptionW[] = u"Virelith Virtual Display";

struct EnableMonitorTarget {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t refreshRate;
};
static_assert(sizeof(EnableMonitorTarget) == 12);
static_assert(offsetof(EnableMonitorTarget, width) == 0);
static_assert(offsetof(EnableMonitorTarget, height) == 4);
static_assert(offsetof(EnableMonitorTarget, refreshRate) == 8);

// Input of ENABLE_MONITOR. The engine sends the whole record (count 1, its GPU, target 0;
// targets 1..15 zero); the driver still answers a shorter input with one monitor in mode 0.
struct EnableMonitorRequest {
  std::uint32_t monitorCount;  // 1..16 (0 reads as 1, above 16 as 16)
  w32::LUID adapterLuid;       // render GPU; a zero LUID matches no adapter
  EnableMonitorTarget targets[kMaxMonitors];
};
static_assert(sizeof(EnableMonitorRequest) == 204);
static_assert(alignof(EnableMonitorRequest) == 4);
static_assert(offsetof(EnableMonitorRequest, monitorCount) == 0);
static_assert(offsetof(EnableMonitorRequest, adapterLuid) == 4);
static_assert(offsetof(EnableMonitorRequest, adapterLuid.LowPart) == 4);
static_assert(offsetof(EnableMonitorRequest, adapterLuid.HighPart) == 8);
static_assert(offsetof(EnableMonitorRequest, targets) == 12);
static_assert(offsetof(EnableMonitorRequest, targets[1]) == 24);
static_assert(offsetof(EnableMonitorRequest, targets[15]) == 12 + 12 * 15);

// The shortest input the driver accepts as a full request.
inline constexpr std::size_t kEnableMonitorRequestSize = sizeof(EnableMonitorRequest);

// Output of GET_STATUS: the driver zeroes all 52 bytes before it fills them.
struct DriverStatus {
  std::uint32_t version;        // 1
  std::uint32_t monitors;       // monitor count of the last enable
  std::uint32_t swapChains;     // monitors with a processing thread
  std::uint32_t textures;       // of those, the ones holding an open shared texture
  std::uint32_t width;          // target 0, only when monitors != 0
  std::uint32_t height;
  std::uint32_t refreshRate;
  w32::LUID adapterLuid;        // selected render adapter
  std::uint32_t reserved[4];    // zero fill
};
static_assert(sizeof(DriverStatus) == 52);
static_assert(alignof(DriverStatus) == 4);
static_assert(offsetof(DriverStatus, version) == 0);
static_assert(offsetof(DriverStatus, monitors) == 4);
static_assert(offsetof(DriverStatus, swapChains) == 8);
static_assert(offsetof(DriverStatus, textures) == 12);
static_assert(offsetof(DriverStatus, width) == 16);
static_assert(offsetof(DriverStatus, height) == 20);
static_assert(offsetof(DriverStatus, refreshRate) == 24);
static_assert(offsetof(DriverStatus, adapterLuid) == 28);
static_assert(offsetof(DriverStatus, reserved) == 36);

inline constexpr std::uint32_t kDriverStatusVersion = 1;

// NOTIFY_SHARED_TEXTURE carries 8 zero bytes the driver does not read.
inline constexpr std::size_t kNotifySharedTextureInputSize = 8;

}  // namespace paneforge::vdd
