// Control side of PDH: the counters the machine has, their values per collection, call counts.
// Failures: arm any call name ("PdhOpenQueryA", "PdhAddCounterA", "PdhCollectQueryData",
// "PdhGetFormattedCounterArrayA", "PdhGetFormattedCounterValue") through w32/ctl/inject.h; the
// armed code is the PDH_STATUS returned.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "w32/pdh.h"

namespace w32::ctl {

struct Pdh {
  struct Item {
    std::string instance;
    double value = 0.0;
    DWORD cstatus = 0;  // PDH_CSTATUS_VALID_DATA, or the status the item carries
  };
  // Puts the counter on the machine. A rate counter has no valid value until two collections.
  static void addCounter(const std::string& object, const std::string& counter, bool rate = true);
  // The values of successive collections (by any query); the last one repeats.
  static void scriptSamples(const std::string& object, const std::string& counter,
                            std::vector<std::vector<Item>> samples);
  static std::size_t calls(const std::string& call);
  static std::size_t openQueries();
  static void reset();
};

}  // namespace w32::ctl
