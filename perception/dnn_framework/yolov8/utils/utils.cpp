#include "dnn_framework/yolov8/utils/utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include <opencv2/dnn.hpp>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance {
namespace {

// Truncation toward zero that stays defined for any float a model emits (NaN, infinities).
int ToInt(float v) {
  if (std::isnan(v)) return 0;
  constexpr float kLimit = 1.0e9f;  // far outside any image, and safe to add widths to
  return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace

namespace YoloV8Utils {

Config ZeroConfig() {
  Config c;
  c.width = c.height = c.output_channels = c.output_batch = c.channels = c.num_outputs = 0;
  c.batch_size = 0;
  c.confidence_threshold = c.iou_threshold = 0.0f;
  c.num_classes = c.num_keypoints = 0;
  return c;
}

void PrepareInputForYoloV8NCHW(const cv::Mat& image, std::span<float> input) {
  const std::size_t pixels = static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.cols);
  if (input.size() != 3 * pixels) {
    OMB_LOG_CRITICAL("YoloV8NCHW size mismatch: span_size={}, expected={} ({}x{}x3)", input.size(), 3 * pixels,
                     image.cols, image.rows);
    throw std::runtime_error("Input buffer size does not match the image size");
  }
  // The conversion writes straight into the first plane; the others are copies of it.
  cv::Mat plane(image.rows, image.cols, CV_MAKETYPE(CV_32F, image.channels()), input.data());
  if (image.channels() == 1) {
    image.convertTo(plane, CV_32F, 1.0 / 255.0);
  } else {
    cv::Mat converted;
    image.convertTo(converted, CV_32F, 1.0 / 255.0);
    std::memcpy(input.data(), converted.ptr<float>(), pixels * sizeof(float));
  }
  std::memcpy(input.data() + pixels, input.data(), pixels * sizeof(float));
  std::memcpy(input.data() + 2 * pixels, input.data(), pixels * sizeof(float));
}

PoseResult DecodePoseDetections(std::span<const float> output, int image_width, int image_height, const Config& config) {
  PoseResult result;
  if (config.num_outputs <= 0 || config.num_classes == 0 || config.width <= 0 || config.height <= 0) return result;
  const std::size_t row = output.size() / static_cast<std::size_t>(config.num_outputs);
  const std::size_t need = 4 + config.num_classes + 3 * static_cast<std::size_t>(config.num_keypoints);
  if (row < need) return result;  // rows too short for the settings: nothing decodes
  const float sx = static_cast<float>(image_width) / static_cast<float>(config.width);
  const float sy = static_cast<float>(image_height) / static_cast<float>(config.height);
  struct Candidate {
    cv::Rect rect;
    float score;
    std::vector<Keypoint> keypoints;
  };
  std::vector<std::vector<Candidate>> byClass(config.num_classes);
  std::vector<float> scores(config.num_classes);
  for (std::size_t offset = 0; offset + row <= output.size(); offset += row) {
    const float* v = output.data() + offset;
    std::copy(v + 4, v + 4 + config.num_classes, scores.begin());
    const auto best = std::max_element(scores.begin(), scores.end());
    if (!(*best >= config.confidence_threshold)) continue;  // NaN scores are dropped too
    Candidate c;
    c.rect = cv::Rect(ToInt((v[0] - 0.5f * v[2]) * sx), ToInt((v[1] - 0.5f * v[3]) * sy), ToInt(v[2] * sx),
                      ToInt(v[3] * sy));
    c.score = *best;
    for (std::uint32_t k = 0; k < config.num_keypoints; ++k) {
      const float* kp = v + 4 + config.num_classes + 3 * k;
      c.keypoints.push_back({kp[0] * sx, kp[1] * sy, kp[2]});
    }
    byClass[static_cast<std::size_t>(best - scores.begin())].push_back(std::move(c));
  }
  for (std::size_t cls = 0; cls < byClass.size(); ++cls) {
    const auto& list = byClass[cls];
    if (list.empty()) continue;
    std::vector<cv::Rect> rects;
    std::vector<float> confidences;
    for (const auto& c : list) {
      rects.push_back(c.rect);
      confidences.push_back(c.score);
    }
    std::vector<int> kept;
    // Every candidate passed the threshold already, equal scores included. NMSBoxes keeps scores
    // strictly above a threshold it needs to be at least 0, and only their order matters to it:
    // each score becomes its rank (1 for the lowest, ties alike) and the threshold 0 keeps all.
    std::vector<float> sorted = confidences;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<float> ranks;
    ranks.reserve(confidences.size());
    for (float c : confidences)
      ranks.push_back(static_cast<float>(std::lower_bound(sorted.begin(), sorted.end(), c) - sorted.begin() + 1));
    cv::dnn::NMSBoxes(rects, ranks, 0.0f, config.iou_threshold, kept, 1.0f, 0);
    for (int i : kept) {
      const auto& c = list[static_cast<std::size_t>(i)];
      result.detections.push_back({static_cast<std::uint8_t>(cls), c.score, cv::Rect2f(c.rect)});
      result.keypoints.push_back(c.keypoints);
    }
  }
  return result;
}

void SortPoseResult(PoseResult& result) {
  std::vector<std::size_t> order(result.detections.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return result.detections[a].confidence > result.detections[b].confidence;
  });
  PoseResult sorted;
  for (std::size_t i : order) {
    sorted.detections.push_back(result.detections[i]);
    if (i < result.keypoints.size()) sorted.keypoints.push_back(std::move(result.keypoints[i]));
  }
  result = std::move(sorted);
}

}  // namespace YoloV8Utils

namespace Dnn {

std::vector<YoloDetection> DecodeDetectionOutput(std::span<const float> output, const YoloV8Utils::Config& config,
                                                 bool clip) {
  std::vector<YoloDetection> out;
  const int rows = config.output_channels;
  const int cols = config.num_outputs;
  if (rows < 5 || cols <= 0 || output.size() < static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))
    return out;
  const cv::Mat m(rows, cols, CV_32F, const_cast<float*>(output.data()));
  std::vector<cv::Rect> boxes;
  std::vector<float> scores;
  std::vector<int> classes;
  for (int i = 0; i < cols; ++i) {
    double best = 0.0;
    cv::Point where;
    cv::minMaxLoc(m.col(i).rowRange(4, rows), nullptr, &best, nullptr, &where);
    if (!(best > static_cast<double>(config.confidence_threshold))) continue;
    const float cx = m.at<float>(0, i), cy = m.at<float>(1, i), w = m.at<float>(2, i), h = m.at<float>(3, i);
    boxes.emplace_back(ToInt(cx - 0.5f * w), ToInt(cy - 0.5f * h), ToInt(w), ToInt(h));
    scores.push_back(static_cast<float>(best));
    classes.push_back(where.y);
  }
  std::vector<int> kept;
  cv::dnn::NMSBoxes(boxes, scores, config.confidence_threshold, config.iou_threshold, kept, 1.0f, 0);
  for (int index : kept) {  // full-width indices: no anchor limit
    cv::Rect r = boxes[static_cast<std::size_t>(index)];
    if (r.width < 0 || r.height < 0) continue;
    // A box over the left or top edge is clipped there, so edge objects are kept.
    if (r.x < 0) {
      r.width += r.x;
      r.x = 0;
    }
    if (r.y < 0) {
      r.height += r.y;
      r.y = 0;
    }
    if (r.width < 0 || r.height < 0) continue;
    if (clip) {
      r.width = std::min(config.width - r.x, r.width);
      r.height = std::min(config.height - r.y, r.height);
    }
    out.push_back({static_cast<std::uint8_t>(classes[static_cast<std::size_t>(index)]),
                   scores[static_cast<std::size_t>(index)], cv::Rect2f(r)});
  }
  return out;
}

}  // namespace Dnn
}  // namespace Ombrivance

namespace YAML {

bool convert<Ombrivance::YoloV8Utils::Config>::decode(const Node& node, Ombrivance::YoloV8Utils::Config& out) {
  Ombrivance::YoloV8Utils::Config c = Ombrivance::YoloV8Utils::ZeroConfig();
  if (!DecodeValue(c.log_dir_path, node, "log_dir_path")) return false;
  if (!DecodeValue(c.confidence_threshold, node, "confidence_threshold")) return false;
  if (!DecodeValue(c.iou_threshold, node, "iou_threshold")) return false;
  if (!DecodeValue(c.num_classes, node, "num_classes")) return false;
  if (!DecodeValue(c.num_keypoints, node, "num_keypoints")) return false;
  out = c;
  return true;
}

}  // namespace YAML
