// Shared by the device client (device.cpp) and the control side's device servers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "w32/sim/device_records.h"
#include "w32/types.h"

namespace w32::sim {

bool SendAll(int fd, const void* p, std::size_t n);
bool RecvAll(int fd, void* p, std::size_t n);
std::filesystem::path DeviceSocketPath(std::u16string_view name);
void RegisterEndpoint(const std::u16string& name, sim::DeviceHandler handler);
void UnregisterEndpoint(const std::u16string& name);
// Completes a DeviceIoControl from a reply.
BOOL Finish(NTSTATUS status, std::uint64_t info, const std::uint8_t* data, void* out, DWORD outLen, DWORD* returned);

}  // namespace w32::sim
