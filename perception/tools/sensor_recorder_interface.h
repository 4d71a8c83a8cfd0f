// The recorder of one sensor stream of a recording. Construct, Initialize once, Start, Stop,
// destroy; a recorder destroyed while running stops itself first.
#pragma once

#include <yaml-cpp/yaml.h>

namespace Ombrivance::Tools {

class SensorRecorderInterface {
 public:
  virtual ~SensorRecorderInterface() = default;
  virtual bool Initialize(const YAML::Node& config) = 0;
  virtual bool Start() = 0;
  // Answers true on a recorder that never started.
  virtual bool Stop() = 0;
  // Starts the part of Stop that waits for another program (a video encoder finishing its file),
  // so that it runs beside the rest of a session's stop; Stop then completes it.
  virtual void BeginStop() {}
};

}  // namespace Ombrivance::Tools
