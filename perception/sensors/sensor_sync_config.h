// The settings of the sensor streams' synchronisation.
#pragma once

#include <cstdint>

namespace Ombrivance::Sensors {

// Ring buffers that pair frames of several streams by time.
struct SensorSyncConfig {
  std::int32_t max_queue_size = 5;
  std::int64_t max_time_diff_ns = 5'000'000;
};

}  // namespace Ombrivance::Sensors
