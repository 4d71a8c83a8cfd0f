// For areas that block outside the platform clock (a socket read, a poll on descriptors).
#pragma once

namespace w32::sim {

// While alive, the calling thread counts as blocked for a manual clock advance, which otherwise waits
// for every woken thread to block again in a platform wait. Use it around real blocking calls that
// another process or thread ends (accept, recv, poll), never around work.
class BlockedOutsideClock {
 public:
  BlockedOutsideClock();
  ~BlockedOutsideClock();
  BlockedOutsideClock(const BlockedOutsideClock&) = delete;
  BlockedOutsideClock& operator=(const BlockedOutsideClock&) = delete;
};

}  // namespace w32::sim
