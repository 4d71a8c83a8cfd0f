// One detected image point of an object: where a model saw it and how sure it was.
#pragma once

namespace Ombrivance {

struct Keypoint {
  float x = 0.0f;
  float y = 0.0f;
  float confidence = 0.0f;
};

}  // namespace Ombrivance
