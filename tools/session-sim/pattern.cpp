#include "pattern.h"

#include <chrono>

namespace sessionsim {

namespace {
constexpr std::uint8_t kGround[4] = {16, 16, 16, 255};
constexpr std::uint8_t kBars[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
}  // namespace

nlohmann::json PatternCommand(unsigned width, unsigned height) {
  nlohmann::json rects = nlohmann::json::array();
  const unsigned bar = width / 8;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned left = bar * (2 * i) + bar / 2;
    rects.push_back({left, height / 4, left + bar, height * 3 / 4,
                     {kBars[i][0], kBars[i][1], kBars[i][2], kBars[i][3]}});
  }
  return {{"cmd", "present"},
          {"connector", 0},
          {"width", width},
          {"height", height},
          {"fill", {kGround[0], kGround[1], kGround[2], kGround[3]}},
          {"rects", rects}};
}

std::vector<std::uint8_t> PatternPixels(unsigned width, unsigned height) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 4; ++c) px[i + c] = kGround[c];
  const unsigned bar = width / 8;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned left = bar * (2 * i) + bar / 2;
    for (unsigned y = height / 4; y < height * 3 / 4; ++y)
      for (unsigned x = left; x < left + bar && x < width; ++x)
        for (int c = 0; c < 4; ++c) px[(static_cast<std::size_t>(y) * width + x) * 4 + c] = kBars[i][c];
  }
  return px;
}

void PatternPresenter::Start() {
  Stop();
  stop_ = false;
  thread_ = std::thread([this] {
    while (!stop_) {
      const auto reply = host_.Command(PatternCommand(2880, 1800));
      if (reply.is_object() && reply.value("ok", false)) ++presented_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

void PatternPresenter::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace sessionsim
