// Control side of message boxes: the journal, scripted answers, boxes held open.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "w32/types.h"

namespace w32::ctl {

struct MessageBoxes {
  struct Box {
    std::uint64_t id = 0;
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT flags = 0;
    DWORD thread = 0;
    DWORD process = 0;
    std::int64_t platformTimeNs = 0;
    int answer = 0;    // 0 while open
    bool open = false;
  };
  // Boxes of this process, in order.
  static std::vector<Box> journal();
  // Boxes of every process of the root (children included), from `msgbox/journal.json`.
  static std::vector<Box> rootJournal();
  static void clear();
  // Answers for the next boxes, in order.
  static void script(int answer);
  // While held, a box stays open (the caller blocks) until answer(id, …).
  static void holdOpen(bool hold);
  static std::vector<Box> openBoxes();
  static bool answer(std::uint64_t id, int answer);
  // Waits (real time, with a guard) until `count` boxes are open; false on time-out.
  static bool waitForOpen(std::size_t count, std::chrono::milliseconds realGuard = std::chrono::seconds(5));
};

}  // namespace w32::ctl
