// Control side of the indirect-display framework: the operating system's half of IddCx/UMDF.
// It loads a driver (by its DriverEntry), calls its entry points and callbacks in the order Windows
// does, turns control requests into WDF requests, announces the driver's monitors in the display
// topology, assigns swap chains and feeds them frames. One framework per process, like the real one;
// `programs/driverhost` serves it on the device socket, tests drive it in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "w32/dxgi.h"
#include "w32/idd.h"
#include "w32/types.h"
#include "w32/wdf.h"
#include "w32/sim/driverhost_records.h"

namespace w32::ctl {

using DriverEntryFn = NTSTATUS (*)(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);

using HostFrame = sim::HostFrame;

using HostStatistics = sim::HostStatistics;

struct DriverHost {
  // The IddCx version the framework offers: 10 and above knows the second callback set and
  // IddCxSwapChainReleaseAndAcquireBuffer2; below 10 only the first set. Before Start.
  static void SetFrameworkVersion(UINT minor);
  static void SetFunctionAvailable(const std::string& function, bool available);
  // The LUID of the display adapter the host announces for the driver's monitors.
  static void SetAdapterLuid(LUID luid);

  // Fails a framework call with `code` (an NTSTATUS or HRESULT as the call returns), after `skip`
  // calls, `count` times (-1 = always). `throws`: the call throws a std::runtime_error instead.
  static void Fail(const std::string& call, std::int32_t code, int count = 1, int skip = 0, bool throws = false);
  static void ClearFailures();

  // The values the driver's installation writes into its display-class key
  // (HKLM\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}\<instance>).
  static void Install(const std::string& driverDesc, const std::string& driverVersion,
                      const std::string& instance = "0000");

  // DriverEntry (once per process), device add, D0 entry from D3Final and adapter init finished.
  // Returns the first failing status.
  static NTSTATUS Start(DriverEntryFn entry);
  // Departs every monitor, unassigns swap chains and deletes the device (its cleanup callback runs).
  static void Stop();
  static NTSTATUS D0Entry(WDF_POWER_DEVICE_STATE previous);
  static bool Started();

  // One control request, as a WDF request to the driver's I/O callback.
  struct Reply {
    NTSTATUS status = 0;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> output;  // the first `information` bytes of the output buffer
  };
  static Reply Control(DWORD code, const void* in, std::size_t inLength, std::size_t outSize);
  // Names the driver linked ("VirelithVirtualDisplay" for "\DosDevices\Global\VirelithVirtualDisplay").
  static std::vector<std::u16string> SymbolicLinks();

  // Connector indexes of the monitors that arrived and did not depart, in arrival order.
  static std::vector<UINT> Monitors();
  static LUID AdapterLuid();
  static UINT TargetIdOf(UINT connector);

  // Commits the monitor's path as active and assigns it a new swap chain (render adapter: the
  // driver's preferred one, else the first hardware adapter). Returns the driver's status.
  static NTSTATUS AssignSwapChain(UINT connector);
  static NTSTATUS UnassignSwapChain(UINT connector);
  // Assign when the monitor's path becomes active in the topology, unassign when it stops being.
  static void FollowTopology(bool follow);
  // Number of swap chains assigned to the connector so far, and whether one is alive now.
  static UINT SwapChainsAssigned(UINT connector);
  static bool SwapChainAlive(UINT connector);

  // Frames for the connector's current swap chain; its new-frame event is signalled.
  static bool Present(UINT connector, HostFrame frame);
  // The next acquire (or every acquire when sticky) answers hr.
  static void SetAcquireResult(UINT connector, HRESULT hr, bool sticky);
  static std::uint64_t FramesFinished(UINT connector);
  // Waits (real time, at most `guard`) until the connector's current swap chain finished `count`
  // frames, or its swap chain was deleted by the driver when count is 0.
  static bool WaitFramesFinished(UINT connector, std::uint64_t count, std::chrono::milliseconds guard);
  static bool WaitSwapChainDeleted(UINT connector, std::chrono::milliseconds guard);
  static std::vector<HostStatistics> Statistics(UINT connector);

  // The host program's control socket (`driverhost/control.sock` in the sim root): one JSON
  // command per line, one JSON reply per line. SendRemote connects, sends, waits for the reply.
  static std::string ControlSocketPath();
  static std::string SendRemote(const std::string& jsonCommand);

  // Journal: requests, completions, arrivals, departures, swap chains, statistics, debugger output.
  static std::vector<std::string> Journal();
  static void ClearJournal();
};

}  // namespace w32::ctl
