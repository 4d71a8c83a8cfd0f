#include "algorithms/multi_object_tracker/multi_object_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/keyboard_tracking/sensor_tracker/sensor_tracker.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Algorithms {

using Math::Utils::AssignmentResult;

namespace {
// Element by element: a vectorised column copy of a 3-vector trips GCC's bounds warning.
void SetColumn(Eigen::MatrixXf& m, Eigen::Index c, const Eigen::Vector3f& p) {
  m(0, c) = p.x();
  m(1, c) = p.y();
  m(2, c) = p.z();
}
}  // namespace

DetectionBox ClipBoxToImage(const DetectionBox& box, float width, float height) {
  DetectionBox b = box;
  if (b.x >= width || b.y >= height) return DetectionBox(0, 0, 0, 0);
  if (b.x <= 0) {
    b.width += b.x;
    b.x = 0;
  }
  if (b.y <= 0) {
    b.height += b.y;
    b.y = 0;
  }
  b.width = std::min(b.width, width);
  b.height = std::min(b.height, height);
  if (b.x + b.width >= width) b.width = width - b.x;
  if (b.y + b.height >= height) b.height = height - b.y;
  return b;
}

ProjectedBoxes ComputeProjectedBoxes(const Geometry::Pose& object_pose, const Geometry::Pose& head_pose,
                                     const Geometry::VidorCameraCalibration& calibration,
                                     const Models::ObjectModel& model, float min_share_in_frame) {
  OutlineProjector projector;
  projector.Start(object_pose, head_pose, calibration, model, min_share_in_frame);
  return projector.Project(object_pose.GetTranslation());
}

void OutlineProjector::Start(const Geometry::Pose& object_pose, const Geometry::Pose& head_pose,
                             const Geometry::VidorCameraCalibration& calibration, const Models::ObjectModel& model,
                             float min_share_in_frame) {
  object_ = object_pose;
  // The products TransformToCamera forms, RelativePose's then HeadToCamera's, with their factors
  // taken once.
  headInverse_ = head_pose.Inverse().GetMatrix();
  for (const bool right : {false, true}) {
    Camera& c = cameras_[right ? 1 : 0];
    c.model = right ? calibration.GetRightCamCalibration().get() : calibration.GetLeftCamCalibration().get();
    c.fromHead = calibration.HeadToCamera(right).GetMatrix();
  }
  corners_ = &model.GetCorners();
  width_ = static_cast<float>(cameras_[0].model->GetWidth());
  height_ = static_cast<float>(cameras_[0].model->GetHeight());
  minShare_ = min_share_in_frame;
}

ProjectedBoxes OutlineProjector::Project(const Eigen::Vector3f& position) {
  object_.SetTranslation(position);
  const Eigen::Matrix4f inHead = headInverse_ * object_.GetMatrix();
  const std::vector<Eigen::Vector3f>& corners = *corners_;
  ProjectedBoxes out;
  for (const bool right : {false, true}) {
    Camera& camera = cameras_[right ? 1 : 0];
    const Geometry::Pose inCamera(Eigen::Matrix4f(camera.fromHead * inHead));
    // The outline's bounds, a few corners at a time into fixed storage.
    Geometry::BBoxLTRB b(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest());
    bool allInFront = true;
    std::array<cv::Point2f, Geometry::kMaxOutlinePoints> pixels;
    std::array<bool, Geometry::kMaxOutlinePoints> valid;
    for (std::size_t first = 0; first < corners.size(); first += Geometry::kMaxOutlinePoints) {
      const std::size_t count = std::min(Geometry::kMaxOutlinePoints, corners.size() - first);
      camera.model->ProjectOutline(std::span(corners).subspan(first, count), inCamera, camera.rotation,
                                   std::span(pixels).first(count), std::span(valid).first(count));
      for (std::size_t i = 0; i < count; ++i) {
        const cv::Point2f& p = pixels[i];
        allInFront = allInFront && valid[i];
        if (p.x < b.left) b.left = p.x;
        if (p.y < b.top) b.top = p.y;
        if (b.right < p.x) b.right = p.x;
        if (b.bottom < p.y) b.bottom = p.y;
      }
    }
    DetectionBox box(0, 0, 0, 0);
    if (allInFront) box = DetectionBox(b.left, b.top, b.right - b.left, b.bottom - b.top);
    bool isValid = false;
    const float area = box.width * box.height;
    if (area != 0.0f) {
      box = ClipBoxToImage(box, width_, height_);
      isValid = box.width * box.height / area > minShare_;
    }
    (right ? out.right_box : out.left_box) = box;
    (right ? out.right_valid : out.left_valid) = isValid;
  }
  return out;
}

float WeightScoreByDistance(const Eigen::Vector3f& position, const Geometry::Pose& head_pose, float score,
                            float max_distance, float nominal_distance, float min_factor) {
  const float d = (position - head_pose.GetTranslation()).norm();
  if (d <= nominal_distance) return score;
  if (d > max_distance) return 0.0f;
  const float f = std::clamp((d - nominal_distance) * (1.0f - min_factor) / (max_distance - nominal_distance), 0.0f,
                             1.0f - min_factor);
  return score * (1.0f - f);
}

bool MultiObjectTracker::Initialize(const Params& params, std::shared_ptr<Geometry::VidorCameraCalibration> calibration,
                                    std::shared_ptr<Models::ObjectModel> model,
                                    std::shared_ptr<KeyboardTracking::SensorTracker> sensor_tracker) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_ = params;
  calibration_ = std::move(calibration);
  model_ = std::move(model);
  sensorTracker_ = std::move(sensor_tracker);
  lastPredictionNs_ = 0;
  return true;
}

void MultiObjectTracker::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  tracks_.clear();
  lastPredictionNs_ = 0;
  bestTrackId_ = -1;
  nextTrackId_ = 0;
}

void MultiObjectTracker::Predict(std::uint64_t time_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (time_ns < lastPredictionNs_) return;
  lastPredictionNs_ = time_ns;
  for (auto& [id, track] : tracks_) track.Predict(time_ns);
  MergeCloseTracks();
}

void MultiObjectTracker::MergeCloseTracks() {
  if (tracks_.size() < 2) return;
  const auto m = static_cast<Eigen::Index>(tracks_.size());
  Eigen::MatrixXf& positions = frame_.trackPositions;
  positions.resize(3, m);
  std::vector<std::uint64_t>& ids = frame_.ids;
  ids.clear();
  for (const auto& [id, track] : tracks_) {
    SetColumn(positions, static_cast<Eigen::Index>(ids.size()), track.GetPosition());
    ids.push_back(id);
  }
  Eigen::MatrixXf d = Math::Utils::ComputeDistanceMatrix(positions, positions);
  d.diagonal().setConstant(std::numeric_limits<float>::max());
  Eigen::Index bestRow = 0, bestCol = 0;
  float smallest = d(0, 0);
  for (Eigen::Index c = 0; c < m; ++c)
    for (Eigen::Index r = 0; r < m; ++r)
      if (d(r, c) < smallest) {
        smallest = d(r, c);
        bestRow = r;
        bestCol = c;
      }
  if (!(smallest <= params_.max_distance)) return;
  const std::uint64_t lo = std::min(ids[static_cast<std::size_t>(bestRow)], ids[static_cast<std::size_t>(bestCol)]);
  const std::uint64_t hi = std::max(ids[static_cast<std::size_t>(bestRow)], ids[static_cast<std::size_t>(bestCol)]);
  const SingleObjectTrack& a = tracks_.at(lo);
  const SingleObjectTrack& b = tracks_.at(hi);
  std::uint64_t erased;
  if (a.IsConfirmed() && !b.IsConfirmed()) {
    erased = hi;
  } else if (b.IsConfirmed() && !a.IsConfirmed()) {
    erased = lo;
  } else {
    const float ca = a.GetConfidence();
    const float cb = b.GetConfidence();
    const bool alike = (ca == 0.0f && cb == 0.0f) || (ca > 0.0f && cb > 0.0f);
    const float h = alike ? params_.best_track_hysteresis : 0.0f;
    const float sa = ca + (static_cast<std::int64_t>(lo) == bestTrackId_ ? h : 0.0f);
    const float sb = cb + (static_cast<std::int64_t>(hi) == bestTrackId_ ? h : 0.0f);
    erased = sa <= sb ? lo : hi;
  }
  tracks_.erase(erased);
}

void MultiObjectTracker::ChooseBestTrack() {
  float bestScore = 0.0f;
  std::int64_t best = bestTrackId_;
  for (const auto& [id, track] : tracks_) {
    const float v =
        track.GetConfidence() + (static_cast<std::int64_t>(id) == bestTrackId_ ? params_.best_track_hysteresis : 0.0f);
    if (bestScore <= v) {
      best = static_cast<std::int64_t>(id);
      bestScore = v;
    }
  }
  bestTrackId_ = best;
}

AssignmentResult MultiObjectTracker::Update(const std::vector<Geometry::ObjectLocalization>& localizations,
                                            const std::vector<DetectionBox>& left_boxes,
                                            const std::vector<DetectionBox>& right_boxes,
                                            const Eigen::Quaternionf& rotation, const Geometry::Pose& head_pose,
                                            bool is_static) {
  std::lock_guard<std::mutex> lock(mutex_);

  // 1. Costs: track positions against the localizations with a finite position; the others
  //    take no part (a NaN cost would reach the assignment).
  // The frame's index lists live in members and keep their storage from frame to frame.
  std::vector<std::uint64_t>& ids = frame_.ids;
  std::vector<SingleObjectTrack*>& rows = frame_.rows;
  std::vector<std::size_t>& usable = frame_.usable;
  ids.clear();
  rows.clear();
  usable.clear();
  for (auto& [id, track] : tracks_) {
    ids.push_back(id);
    rows.push_back(&track);
  }
  for (std::size_t i = 0; i < localizations.size(); ++i)
    if (localizations[i].pose.GetTranslation().allFinite()) usable.push_back(i);
  const auto m = static_cast<Eigen::Index>(ids.size());
  const auto n = static_cast<Eigen::Index>(usable.size());
  Eigen::MatrixXf cost;  // m x n
  if (m == 0 || n == 0) {
    cost.resize(m, n);
  } else {
    Eigen::MatrixXf& trackPositions = frame_.trackPositions;
    Eigen::MatrixXf& localizationPositions = frame_.localizationPositions;
    trackPositions.resize(3, m);
    localizationPositions.resize(3, n);
    for (Eigen::Index r = 0; r < m; ++r) SetColumn(trackPositions, r, rows[static_cast<std::size_t>(r)]->GetPosition());
    for (Eigen::Index c = 0; c < n; ++c)
      SetColumn(localizationPositions, c, localizations[usable[static_cast<std::size_t>(c)]].pose.GetTranslation());
    cost = Math::Utils::CapValues(Math::Utils::ComputeDistanceMatrix(trackPositions, localizationPositions),
                                  params_.max_distance);
  }

  // 2. Confirmed rows first, new ones in a second pass.
  std::vector<std::int64_t>& confirmed = frame_.confirmed;
  std::vector<std::int64_t>& fresh = frame_.fresh;
  std::vector<std::int64_t>& columns = frame_.columns;
  confirmed.clear();
  fresh.clear();
  columns.clear();
  for (Eigen::Index r = 0; r < m; ++r)
    (rows[static_cast<std::size_t>(r)]->IsConfirmed() ? confirmed : fresh).push_back(r);
  for (Eigen::Index c = 0; c < n; ++c) columns.push_back(c);

  // 3.
  AssignmentResult result;
  result.matches.reserve(static_cast<std::size_t>(std::min(m, n)));
  Math::Utils::AssignByCost(cost, confirmed, columns, params_.max_distance, result);

  // 4. Confirmed tracks hit very recently get the second chance as well.
  std::vector<std::int64_t>& stillUnmatched = frame_.kept;
  stillUnmatched.clear();
  for (std::int64_t r : result.unmatched_rows) {
    if (rows[static_cast<std::size_t>(r)]->GetTimeSinceUpdate() <= params_.unconfirmed_time_sec)
      fresh.push_back(r);
    else
      stillUnmatched.push_back(r);
  }
  result.unmatched_rows.swap(stillUnmatched);

  // 5.
  if (!fresh.empty()) {
    std::vector<std::int64_t> remaining = std::move(result.unmatched_cols);
    result.unmatched_cols.clear();
    Math::Utils::AssignByCost(cost, fresh, remaining, params_.max_distance, result);
  }

  // 6. A missed track whose projected outline overlaps a detection box is not counted as missed.
  const bool rotated = rotation.x() != 0.0f || rotation.y() != 0.0f || rotation.z() != 0.0f || rotation.w() != 1.0f;
  if (model_ && calibration_ && rotated) {
    // Every track of the frame shares the rotation and the head pose.
    frame_.outlines.Start(Geometry::Pose(Eigen::Vector3f::Zero(), rotation), head_pose, *calibration_, *model_,
                          params_.object_tracker_bbox_min_percent_in_frame);
    frame_.boxes.clear();
    for (SingleObjectTrack* track : rows) {
      frame_.boxes.push_back(frame_.outlines.Project(track->GetPosition()));
      track->SetPriorInFov(frame_.boxes.back().left_valid || frame_.boxes.back().right_valid);
    }
    const auto overlaps = [this](const DetectionBox& box, const std::vector<DetectionBox>& detections) {
      for (const DetectionBox& d : detections)
        if (Math::Utils::ComputeIoU(box, d) > params_.bb_iou_threshold) return true;
      return false;
    };
    std::vector<std::int64_t>& kept = frame_.kept;
    kept.clear();
    for (std::int64_t r : result.unmatched_rows) {
      const ProjectedBoxes& boxes = frame_.boxes[static_cast<std::size_t>(r)];
      const bool spared = (boxes.left_valid && overlaps(boxes.left_box, left_boxes)) ||
                          (boxes.right_valid && overlaps(boxes.right_box, right_boxes));
      if (!spared) kept.push_back(r);
    }
    result.unmatched_rows.swap(kept);
  }

  // 7.
  for (SingleObjectTrack* track : rows) track->MarkMoved(is_static);

  // 8. Rows become track ids and columns localization indices.
  for (auto& [row, column] : result.matches) {
    column = static_cast<std::int64_t>(usable[static_cast<std::size_t>(column)]);
    SingleObjectTrack* track = rows[static_cast<std::size_t>(row)];
    row = static_cast<std::int64_t>(ids[static_cast<std::size_t>(row)]);
    track->Update(localizations[static_cast<std::size_t>(column)], is_static);
  }
  for (std::int64_t& row : result.unmatched_rows) {
    SingleObjectTrack* track = rows[static_cast<std::size_t>(row)];
    const std::uint64_t id = ids[static_cast<std::size_t>(row)];
    row = static_cast<std::int64_t>(id);
    track->MarkMissed();
    if (track->GetState() == TrackState::Removed) tracks_.erase(id);
  }
  for (std::int64_t& column : result.unmatched_cols) {
    column = static_cast<std::int64_t>(usable[static_cast<std::size_t>(column)]);
    const std::uint64_t id = nextTrackId_;
    SingleObjectTrack track(id, localizations[static_cast<std::size_t>(column)], params_.single_track_params,
                            sensorTracker_);
    ++nextTrackId_;
    tracks_.emplace(id, std::move(track));  // an id taken by SetTracks keeps its track
  }
  ChooseBestTrack();
  return result;
}

std::optional<SingleObjectTrack> MultiObjectTracker::GetBestTrack() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bestTrackId_ < 0) return std::nullopt;
  const auto it = tracks_.find(static_cast<std::uint64_t>(bestTrackId_));
  if (it == tracks_.end()) return std::nullopt;
  return it->second;
}

std::vector<SingleObjectTrack> MultiObjectTracker::GetTracks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SingleObjectTrack> out;
  out.reserve(tracks_.size());
  for (const auto& [id, track] : tracks_) out.push_back(track);
  return out;
}

void MultiObjectTracker::SetTracks(const std::vector<SingleObjectTrack>& tracks) {
  std::lock_guard<std::mutex> lock(mutex_);
  tracks_.clear();
  for (const SingleObjectTrack& track : tracks) tracks_.emplace(track.GetId(), track);
  bestTrackId_ = -1;
}

MultiObjectTracker::Params MultiObjectTracker::GetParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

}  // namespace Ombrivance::Algorithms

namespace YAML {

namespace {
Node RequiredMap(const Node& node, const char* key) {
  const Node child = node[key];
  if (!child.IsDefined() || !child.IsMap()) throw InvalidNode(key);
  return child;
}
}  // namespace

Node convert<Ombrivance::Algorithms::MultiObjectTracker::Params>::encode(
    const Ombrivance::Algorithms::MultiObjectTracker::Params& rhs) {
  Node node;
  node["max_distance"] = rhs.max_distance;
  node["best_track_hysteresis"] = rhs.best_track_hysteresis;
  node["bb_iou_threshold"] = rhs.bb_iou_threshold;
  node["unconfirmed_time_sec"] = rhs.unconfirmed_time_sec;
  const auto& s = rhs.single_track_params;
  Node single;
  single["missed_slope"] = s.missed_slope;
  single["hits_slope"] = s.hits_slope;
  single["t_since_update_slope"] = s.t_since_update_slope;
  single["max_missed_attempts_new_state"] = s.max_missed_attempts_new_state;
  single["track_threshold"] = s.track_threshold;
  single["lost_threshold"] = s.lost_threshold;
  single["idle_in_fov_lost_threshold"] = s.idle_in_fov_lost_threshold;
  single["remove_threshold"] = s.remove_threshold;
  single["use_kalman"] = s.use_kalman;
  node["single_track_params"] = single;
  return node;
}

bool convert<Ombrivance::Algorithms::MultiObjectTracker::Params>::decode(
    const Node& node, Ombrivance::Algorithms::MultiObjectTracker::Params& rhs) {
  DecodeValue(rhs.max_distance, node, "max_distance");
  DecodeValue(rhs.best_track_hysteresis, node, "best_track_hysteresis");
  DecodeValue(rhs.bb_iou_threshold, node, "bb_iou_threshold");
  DecodeValue(rhs.unconfirmed_time_sec, node, "unconfirmed_time_sec");
  DecodeValue(rhs.object_tracker_bbox_min_percent_in_frame, node, "object_tracker_bbox_min_percent_in_frame");
  const Node single = RequiredMap(node, "single_track_params");
  auto& s = rhs.single_track_params;
  DecodeValue(s.missed_slope, single, "missed_slope");
  DecodeValue(s.hits_slope, single, "hits_slope");
  DecodeValue(s.t_since_update_slope, single, "t_since_update_slope");
  DecodeValue(s.max_missed_attempts_new_state, single, "max_missed_attempts_new_state");
  DecodeValue(s.track_threshold, single, "track_threshold");
  DecodeValue(s.lost_threshold, single, "lost_threshold");
  DecodeValue(s.idle_in_fov_lost_threshold, single, "idle_in_fov_lost_threshold");
  DecodeValue(s.remove_threshold, single, "remove_threshold");
  DecodeValue(s.use_kalman, single, "use_kalman");
  DecodeValue(s.kalman_score_slope, single, "kalman_score_slope");
  DecodeValue(s.static_score_threshold, single, "static_score_threshold");
  const Node kalman = RequiredMap(single, "kalman_filter_params");
  auto& k = s.kalman_filter_params;
  DecodeValue(k.max_prediction_time_seconds, kalman, "max_prediction_time_seconds");
  DecodeValue(k.acceleration_timestamp_delta_seconds, kalman, "acceleration_timestamp_delta_seconds");
  DecodeValue(k.sigma_pos_noise, kalman, "sigma_pos_noise");
  DecodeValue(k.sigma_acc_noise, kalman, "sigma_acc_noise");
  DecodeValue(k.sigma_initial_vel_noise, kalman, "sigma_initial_vel_noise");
  DecodeValue(k.sigma_initial_pos_noise, kalman, "sigma_initial_pos_noise");
  return true;
}

}  // namespace YAML
