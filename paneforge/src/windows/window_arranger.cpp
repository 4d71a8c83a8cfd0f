#include "windows/window_arranger.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "w32/window.h"
#include "windows/window.h"
#include "windows/window_operations.h"

namespace paneforge {

namespace {

using w32::LONG;
using w32::RECT;

struct Centre {
  std::int64_t x;
  std::int64_t y;
};

Centre CentreOf(const RECT& r) {
  return {(static_cast<std::int64_t>(r.left) + r.right) / 2, (static_cast<std::int64_t>(r.top) + r.bottom) / 2};
}

// Touching edges count as overlapping: only a strict gap separates two windows.
bool OverlapsOrTouches(const RECT& a, const RECT& b) {
  return !(a.right < b.left || b.right < a.left || a.bottom < b.top || b.bottom < a.top);
}

void ClampInto(RECT& r, const RECT& canvas) {
  const LONG w = r.right - r.left;
  const LONG h = r.bottom - r.top;
  if (r.left < canvas.left) r.left = canvas.left, r.right = r.left + w;
  if (r.top < canvas.top) r.top = canvas.top, r.bottom = r.top + h;
  if (r.right > canvas.right) r.right = canvas.right, r.left = r.right - w;
  if (r.bottom > canvas.bottom) r.bottom = canvas.bottom, r.top = r.bottom - h;
}

}  // namespace

bool WindowArranger::ArrangeWindows(const std::vector<std::shared_ptr<Window>>& windows,
                                    const std::shared_ptr<Window>& canvasWindow, bool useCachedRects) {
  (void)owner_;
  if (windows.empty() || !canvasWindow) {
    vlog::warn("No valid windows to arrange");
    return false;
  }
  canvas_ = canvasWindow->GetWindowRect();
  items_.clear();
  for (const auto& w : windows) {
    ArrangedWindow item;
    item.window = w;
    if (useCachedRects) {
      item.rect = w->GetWindowRect();
    } else {
      w32::GetWindowRect(w->Identity().hwnd, &item.rect);
    }
    items_.push_back(std::move(item));
  }
  vlog::debug("Starting iterative arrangement of {} windows...", items_.size());
  iterationsRun_ = 0;
  const auto count = static_cast<std::int32_t>(items_.size());
  while (iterationsRun_ < maxIterations_) {
    for (auto& item : items_) item.settled = false;
    bool anyMoved = false;
    for (std::int32_t j = 0; j < count; ++j) anyMoved = ResolveOverlaps(j) || anyMoved;
    ++iterationsRun_;
    if (!anyMoved) break;
  }
  vlog::debug("Completed after {} iterations", iterationsRun_);
  for (auto& item : items_)
    item.window->Enqueue<MoveToPositionOperation>(item.rect.left, item.rect.top);
  return true;
}

bool WindowArranger::ResolveOverlaps(std::int32_t index) {
  auto& item = items_[static_cast<std::size_t>(index)];
  if (item.settled) return false;
  bool moved = false;
  for (std::int32_t n : FindNeighboursByDistance(index)) {
    const auto& other = items_[static_cast<std::size_t>(n)];
    if (!OverlapsOrTouches(item.rect, other.rect)) continue;
    auto [px, py] = ComputePushVector(item, other);
    item.rect.left += px;
    item.rect.right += px;
    item.rect.top += py;
    item.rect.bottom += py;
    ClampInto(item.rect, canvas_);
    moved = true;
  }
  item.settled = true;
  return moved;
}

std::vector<std::int32_t> WindowArranger::FindNeighboursByDistance(std::int32_t index) const {
  const Centre c = CentreOf(items_[static_cast<std::size_t>(index)].rect);
  std::vector<std::pair<double, std::int32_t>> byDistance;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(items_.size()); ++i) {
    if (i == index) continue;
    const Centre o = CentreOf(items_[static_cast<std::size_t>(i)].rect);
    const double dx = static_cast<double>(c.x - o.x);
    const double dy = static_cast<double>(c.y - o.y);
    byDistance.emplace_back(std::sqrt(dx * dx + dy * dy), i);
  }
  std::sort(byDistance.begin(), byDistance.end());
  std::vector<std::int32_t> out;
  out.reserve(byDistance.size());
  for (const auto& p : byDistance) out.push_back(p.second);
  return out;
}

std::pair<std::int32_t, std::int32_t> WindowArranger::ComputePushVector(const ArrangedWindow& moving,
                                                                       const ArrangedWindow& other) const {
  const Centre a = CentreOf(moving.rect);
  const Centre b = CentreOf(other.rect);
  const std::int64_t dx = a.x - b.x;
  const std::int64_t dy = a.y - b.y;
  if (dx == 0 && dy == 0) return {step_, 0};
  const double d = std::max(1.0, std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
  auto px = static_cast<std::int64_t>(static_cast<double>(dx) / d * step_);
  auto py = static_cast<std::int64_t>(static_cast<double>(dy) / d * step_);
  const std::int64_t adx = std::llabs(dx);
  const std::int64_t ady = std::llabs(dy);
  if (adx > ady) {
    const std::int64_t need = spacing_ + ((static_cast<std::int64_t>(moving.rect.right) - moving.rect.left) +
                                          (static_cast<std::int64_t>(other.rect.right) - other.rect.left)) /
                                             2 -
                              adx;
    if (need > 0) px = dx >= 0 ? std::max(px, need) : std::min(px, -need);
  } else {
    const std::int64_t need = spacing_ + ((static_cast<std::int64_t>(moving.rect.bottom) - moving.rect.top) +
                                          (static_cast<std::int64_t>(other.rect.bottom) - other.rect.top)) /
                                             2 -
                              ady;
    if (need > 0) py = dy >= 0 ? std::max(py, need) : std::min(py, -need);
  }
  const std::int64_t half = step_ / 2;
  if (std::llabs(px) < half && std::llabs(py) < half) {
    if (adx < ady) {
      py = dy < 0 ? -step_ : step_;
    } else {
      px = dx < 0 ? -step_ : step_;
    }
  }
  return {static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
}

}  // namespace paneforge
