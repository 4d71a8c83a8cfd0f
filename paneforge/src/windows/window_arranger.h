// Spreads a set of windows over a canvas so that none overlaps or touches another, by pushing
// overlapping windows apart step by step.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "w32/types.h"

namespace paneforge {

class Window;
class WindowManager;

struct ArrangedWindow {
  std::shared_ptr<Window> window;
  w32::RECT rect{};
  bool settled = false;
};

class WindowArranger {
 public:
  WindowArranger(WindowManager* owner, std::int32_t maxIterations, std::int32_t step, std::int32_t spacing)
      : owner_(owner), maxIterations_(maxIterations), step_(step), spacing_(spacing) {}

  // Queues one MoveToPositionOperation per window; false for an empty list.
  bool ArrangeWindows(const std::vector<std::shared_ptr<Window>>& windows, const std::shared_ptr<Window>& canvasWindow,
                      bool useCachedRects);

  // Exposed for tests: the working state of the last arrangement.
  const std::vector<ArrangedWindow>& Items() const { return items_; }
  std::int32_t IterationsRun() const { return iterationsRun_; }

  bool ResolveOverlaps(std::int32_t index);
  std::vector<std::int32_t> FindNeighboursByDistance(std::int32_t index) const;
  std::pair<std::int32_t, std::int32_t> ComputePushVector(const ArrangedWindow& moving, const ArrangedWindow& other) const;

 private:
  WindowManager* owner_;
  std::vector<ArrangedWindow> items_;
  w32::RECT canvas_{};
  std::int32_t maxIterations_;
  std::int32_t step_;
  std::int32_t spacing_;
  std::int32_t iterationsRun_ = 0;
};

}  // namespace paneforge
