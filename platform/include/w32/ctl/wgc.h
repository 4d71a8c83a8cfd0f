// Control side of Windows.Graphics.Capture: present frames, close items, switch support off.
#pragma once

#include <optional>
#include <vector>

#include "w32/ctl/window_content.h"
#include "w32/wgc.h"
#include "w32/sim/wgc_records.h"

namespace w32::ctl {

struct Wgc {
  using Frame = sim::WgcFrame;
  // Queues a frame into every started pool capturing the window (or monitor); FrameArrived then
  // runs on each pool's thread. Returns the pools reached.
  static int present(HWND hwnd, Frame frame = {});
  static int presentMonitor(HMONITOR monitor, Frame frame = {});
  // Raises Closed on every item of the window; their pools get no further frames.
  static void closeItem(HWND hwnd);
  // Raises Closed on every item of the monitor (a monitor that went away).
  static void closeMonitorItems(HMONITOR monitor);
  static void setSupported(bool supported);
  // Items of another process's window and of a monitor get a frame by themselves whenever the
  // content changes (the framework thread looks once per refresh of the primary monitor), and a
  // window item closes when its window is destroyed; off, only present() delivers (this process).
  static void followContent(bool follow);
  // Waits until the framework thread and every pool's thread have delivered everything queued so
  // far (2 s real guard).
  static bool waitIdle();
  using Counts = sim::WgcCounts;
  static Counts liveCounts();
  // Pool creations and recreations so far: the size of each, in order.
  static std::vector<wgc::SizeInt32> poolSizes();
  static void reset();  // support and following on, journal cleared (live objects stay)
};

}  // namespace w32::ctl
