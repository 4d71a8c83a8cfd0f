// The multi-object tracker: association by distance, new, missed, merged and spared tracks, the
// best track, projected boxes and the distance weighting of scores.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "algorithms/multi_object_tracker/multi_object_tracker.h"
#include "geometry/calibration/cam_calibration/fisheye_calibration/fisheye_calibration.h"
#include "config/default_config.h"
#include "localization_test_support.h"
#include "testsupport/perception_log_capture.h"

namespace {

using namespace Ombrivance::Algorithms;
using Ombrivance::Geometry::BBoxLTRB;
using Ombrivance::Geometry::FisheyeCalibration;
using Ombrivance::Geometry::GetDefaultVidorCameraCalibration;
using Ombrivance::Geometry::ObjectLocalization;
using Ombrivance::Geometry::Pose;
using Ombrivance::Geometry::ProjectionModelToString;
using Ombrivance::Geometry::ProjectionResult;
using Ombrivance::Geometry::VidorCameraCalibration;
using Ombrivance::Math::Utils::ComputeIoU;
using Ombrivance::Models::ObjectModel;

const Eigen::Quaternionf kIdentity = Eigen::Quaternionf::Identity();
// Half a turn about the optical axis: a centred rectangle keeps its outline exactly.
const Eigen::Quaternionf kHalfTurn(0.0f, 0.0f, 0.0f, 1.0f);

ObjectLocalization At(const Eigen::Vector3f& position, float score, std::uint64_t t = 0) {
  ObjectLocalization l;
  l.pose = Pose(position, Eigen::Matrix3f::Identity());
  l.timestamp_ns = t;
  l.score = score;
  return l;
}

MultiObjectTracker::Params ScreenParams() {
  return Ombrivance::Config::GetDefaultConfig("screen_tracking_config.yaml")["multi_object_tracker"]
      .as<MultiObjectTracker::Params>();
}

std::vector<std::uint64_t> Ids(const MultiObjectTracker& tracker) {
  std::vector<std::uint64_t> ids;
  for (const auto& t : tracker.GetTracks()) ids.push_back(t.GetId());
  return ids;
}

// Models are made for their concrete type; ObjectModel has no virtual destructor.
struct Outline final : ObjectModel {};

std::shared_ptr<ObjectModel> Rectangle(float width, float height) {
  auto model = std::make_shared<Outline>();
  model->corners = {{-width / 2, -height / 2, 0}, {width / 2, -height / 2, 0}, {width / 2, height / 2, 0},
                    {-width / 2, height / 2, 0}};
  return model;
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tracker.Initialize(ScreenParams(), localization_test::Stereo(), nullptr, nullptr)); }
  Ombrivance::Math::Utils::AssignmentResult Frame(const std::vector<ObjectLocalization>& l, std::uint64_t t = 0) {
    tracker.Predict(t);
    return tracker.Update(l, {}, {}, kIdentity, Pose::Identity(), false);
  }
  MultiObjectTracker tracker;
};

TEST_F(TrackerTest, LocalizationsIntoAnEmptyTrackerStartNewTracksInOrder) {
  const auto r = Frame({At({0, 0, 1}, 0.5f), At({1, 0, 1}, 0.9f), At({2, 0, 1}, 0.7f)});
  EXPECT_TRUE(r.matches.empty());
  EXPECT_TRUE(r.unmatched_rows.empty());
  EXPECT_EQ(r.unmatched_cols, (std::vector<std::int64_t>{0, 1, 2}));
  const auto tracks = tracker.GetTracks();
  ASSERT_EQ(tracks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tracks[i].GetId(), i);
    EXPECT_EQ(tracks[i].GetState(), TrackState::New);
  }
  EXPECT_FLOAT_EQ(tracks[1].GetConfidence(), 0.150000006f * 0.9f);
  ASSERT_TRUE(tracker.GetBestTrack().has_value());
  EXPECT_EQ(tracker.GetBestTrack()->GetId(), 1u);

  // A tie goes to the higher id.
  MultiObjectTracker tie;
  tie.Update({At({0, 0, 1}, 0.5f), At({1, 0, 1}, 0.5f)}, {}, {}, kIdentity, Pose::Identity(), false);
  EXPECT_EQ(tie.GetBestTrack()->GetId(), 1u);
  // All confidences 0: still a best track, the highest id.
  MultiObjectTracker zero;
  zero.Update({At({0, 0, 1}, 0.0f), At({1, 0, 1}, 0.0f), At({2, 0, 1}, 0.0f)}, {}, {}, kIdentity, Pose::Identity(),
              false);
  EXPECT_EQ(zero.GetBestTrack()->GetId(), 2u);
}

TEST_F(TrackerTest, NearLocalizationsHitTheirTracksAndFarOnesStartNewOnes) {
  Frame({At({0, 0, 1}, 0.9f), At({1, 0, 1}, 0.9f)});
  const auto r = Frame({At({1.05f, 0, 1}, 0.9f), At({0.02f, 0, 1}, 0.9f), At({5, 0, 1}, 0.9f)}, 33'000'000);
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0], (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_EQ(r.matches[1], (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_NEAR(r.total_cost, 0.07f, 1e-6f);
  EXPECT_EQ(r.unmatched_cols, std::vector<std::int64_t>{2});
  EXPECT_EQ(Ids(tracker), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(tracker.GetTracks()[0].GetHits(), 2u);
  EXPECT_EQ(tracker.GetTracks()[0].GetPosition(), Eigen::Vector3f(0.02f, 0, 1));
}

TEST_F(TrackerTest, ALocalizationExactlyAtTheGateStartsANewTrack) {
  Frame({At({0, 0, 1}, 0.9f)});
  const auto r = Frame({At({0.4f, 0, 1}, 0.9f)});
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.unmatched_rows, std::vector<std::int64_t>{0});
  EXPECT_EQ(r.unmatched_cols, std::vector<std::int64_t>{0});
  const auto tracks = tracker.GetTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].GetMisses(), 1u);
  EXPECT_EQ(tracks[1].GetId(), 1u);
}

TEST_F(TrackerTest, TracksWithoutLocalizationsAreMissedEvenWhenRecentlyHit) {
  MultiObjectTracker::Params p = ScreenParams();
  p.single_track_params.track_threshold = 0.1f;  // confirmed at the first hit
  ASSERT_TRUE(tracker.Initialize(p, localization_test::Stereo(), nullptr, nullptr));
  Frame({At({0, 0, 1}, 1.0f, 0), At({1, 0, 1}, 1.0f, 0)});
  Frame({At({0, 0, 1}, 1.0f, 10'000'000), At({1, 0, 1}, 1.0f, 10'000'000)}, 10'000'000);
  ASSERT_TRUE(tracker.GetTracks()[0].IsConfirmed());
  const auto r = Frame({}, 20'000'000);  // 0.01 s since the hit: both take the second pass
  EXPECT_EQ(r.unmatched_rows, (std::vector<std::int64_t>{0, 1}));
  for (const auto& t : tracker.GetTracks()) EXPECT_EQ(t.GetMisses(), 1u);
}

TEST_F(TrackerTest, TracksAtTheGateMergeAtTheNextPrediction) {
  // A new track beside a confirmed one goes, whatever the ids.
  MultiObjectTracker::Params p = ScreenParams();
  SingleObjectTrack confirmed(5, TrackState::TrackActive, At({0.4f, 0, 1}, 0.2f), 7, 0, p.single_track_params);
  SingleObjectTrack fresh(2, TrackState::New, At({0, 0, 1}, 1.0f), 6, 0, p.single_track_params);
  tracker.SetTracks({confirmed, fresh});
  tracker.Predict(0);
  EXPECT_EQ(Ids(tracker), std::vector<std::uint64_t>{5});

  // Of two equal new tracks, neither the best, the lower id goes.
  tracker.SetTracks({SingleObjectTrack(3, TrackState::New, At({0, 0, 1}, 0.5f), 1, 0, p.single_track_params),
                     SingleObjectTrack(4, TrackState::New, At({0, 0.4f, 1}, 0.5f), 1, 0, p.single_track_params),
                     SingleObjectTrack(9, TrackState::New, At({5, 0, 1}, 0.5f), 1, 0, p.single_track_params)});
  tracker.Predict(0);
  EXPECT_EQ(Ids(tracker), (std::vector<std::uint64_t>{4, 9}));
  // One merge per prediction, and none for tracks farther apart.
  tracker.Predict(0);
  EXPECT_EQ(Ids(tracker), (std::vector<std::uint64_t>{4, 9}));
}

TEST_F(TrackerTest, TheBestTrackWinsATieInAMergeAndIsGoneWhenMergedAway) {
  Frame({At({0, 0, 1}, 0.5f), At({0, 0.2f, 1}, 0.5f)}, 0);  // same confidence; 1 is the best
  ASSERT_EQ(tracker.GetBestTrack()->GetId(), 1u);
  tracker.Predict(0);
  EXPECT_EQ(Ids(tracker), std::vector<std::uint64_t>{1});  // the best one's bonus keeps it
  Frame({At({3, 0, 1}, 0.9f)}, 0);  // 1 missed, 2 new; 1 keeps the best place with its bonus
  tracker.SetTracks(tracker.GetTracks());
  EXPECT_FALSE(tracker.GetBestTrack().has_value());
  Frame({}, 0);
  EXPECT_TRUE(tracker.GetBestTrack().has_value());

  // The best track merged away: no best track until the next update.
  const auto params = ScreenParams().single_track_params;
  tracker.SetTracks({SingleObjectTrack(0, TrackState::Lost, At({0, 0, 1}, 0.1f), 7, 0, params),
                     SingleObjectTrack(1, TrackState::New, At({0, 0.1f, 1}, 1.0f), 4, 0, params)});
  tracker.Update({}, {}, {}, kIdentity, Pose::Identity(), false);
  ASSERT_EQ(tracker.GetBestTrack()->GetId(), 1u);
  tracker.Predict(0);
  EXPECT_EQ(Ids(tracker), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(tracker.GetBestTrack().has_value());
  tracker.Update({}, {}, {}, kIdentity, Pose::Identity(), false);
  EXPECT_EQ(tracker.GetBestTrack()->GetId(), 0u);
}

TEST_F(TrackerTest, AnOlderPredictionChangesNothing) {
  Frame({At({0, 0, 1}, 0.5f)}, 1'000'000'000);
  Frame({At({5, 0, 1}, 0.5f)}, 1'000'000'000);  // track 0 missed, track 1 new
  tracker.SetTracks({SingleObjectTrack(0, TrackState::New, At({0, 0, 1}, 0.5f, 1'000'000'000), 1, 0,
                                       ScreenParams().single_track_params),
                     SingleObjectTrack(1, TrackState::New, At({0, 0.1f, 1}, 0.5f, 1'000'000'000), 1, 0,
                                       ScreenParams().single_track_params)});
  tracker.Predict(900'000'000);
  EXPECT_EQ(Ids(tracker), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(tracker.GetTracks()[0].GetTimeSinceUpdate(), 0.0f);
  tracker.Predict(1'000'000'000);  // the same time again predicts and merges
  EXPECT_EQ(Ids(tracker).size(), 1u);
}

TEST_F(TrackerTest, ResetRestartsIdsAndSetTracksKeepsTheNextId) {
  Frame({At({0, 0, 1}, 0.5f), At({1, 0, 1}, 0.5f)});
  tracker.SetTracks({SingleObjectTrack(2, TrackState::New, At({9, 9, 9}, 0.5f), 1, 0, ScreenParams().single_track_params)});
  Frame({At({0, 0, 1}, 0.5f), At({4, 0, 1}, 0.3f)});
  // The next id is 2: the first new track would take an id in use and is not inserted.
  const auto tracks = tracker.GetTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].GetId(), 2u);
  EXPECT_EQ(tracks[0].GetHits(), 1u);
  EXPECT_EQ(tracks[1].GetId(), 3u);
  EXPECT_EQ(tracks[1].GetPosition(), Eigen::Vector3f(4, 0, 1));
  tracker.Reset();
  EXPECT_TRUE(tracker.GetTracks().empty());
  EXPECT_FALSE(tracker.GetBestTrack().has_value());
  Frame({At({0, 0, 1}, 0.5f)});
  EXPECT_EQ(Ids(tracker), std::vector<std::uint64_t>{0});
}

TEST_F(TrackerTest, NonFiniteLocalizationsTakeNoPart) {
  testsupport::PerceptionLogCapture log;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Frame({At({0, 0, 1}, 0.5f)});
  ObjectLocalization bad = At({0, 0, 1}, 0.9f);
  bad.pose.SetTranslation(Eigen::Vector3f(nan, 0, 1));
  ObjectLocalization inf = At({0, 0, 1}, 0.9f);
  inf.pose.SetTranslation(Eigen::Vector3f(0, std::numeric_limits<float>::infinity(), 1));
  const auto r = Frame({bad, At({0.01f, 0, 1}, 0.5f), inf});
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0], (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_TRUE(r.unmatched_cols.empty());
  EXPECT_EQ(Ids(tracker), std::vector<std::uint64_t>{0});
  for (const auto& t : tracker.GetTracks()) EXPECT_TRUE(t.GetPosition().allFinite());
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(TrackerTest, KalmanTracksNeedASensorTracker) {
  MultiObjectTracker::Params p = ScreenParams();
  p.single_track_params.use_kalman = true;
  ASSERT_TRUE(tracker.Initialize(p, localization_test::Stereo(), nullptr, nullptr));
  EXPECT_THROW(Frame({At({0, 0, 1}, 0.5f)}), std::runtime_error);
  EXPECT_TRUE(tracker.GetTracks().empty());
  Frame({});  // the mutex was released
}

TEST(ProjectedBoxes, ClipBoxToImage) {
  struct Case {
    DetectionBox in, out;
  };
  for (const Case& c : {Case{{10, 20, 30, 40}, {10, 20, 30, 40}}, Case{{-10, -5, 30, 40}, {0, 0, 20, 35}},
                        Case{{600, 450, 100, 100}, {600, 450, 40, 30}}, Case{{640, 10, 5, 5}, {0, 0, 0, 0}},
                        Case{{10, 480, 5, 5}, {0, 0, 0, 0}}, Case{{-100, -100, 1000, 1000}, {0, 0, 640, 480}},
                        Case{{0, 0, 640, 480}, {0, 0, 640, 480}}}) {
    const DetectionBox b = ClipBoxToImage(c.in, 640, 480);
    EXPECT_EQ(b, c.out) << c.in;
  }
}

TEST(ProjectedBoxes, OutlineBoxesAndTheirShareInTheImage) {
  auto stereo = localization_test::Stereo();
  auto model = Rectangle(0.2f, 0.1f);
  const Pose head = Pose::Identity();
  // 1 m ahead: 100 x 50 pixels around the image centre.
  const ProjectedBoxes centred = ComputeProjectedBoxes(Pose({0, 0, 1}, kHalfTurn), head, *stereo, *model, 0.8f);
  EXPECT_TRUE(centred.left_valid);
  EXPECT_TRUE(centred.right_valid);
  EXPECT_EQ(centred.left_box, DetectionBox(270, 215, 100, 50));
  // Moved right until 75 % of the box is in the image: under the 0.8 share, clipped box reported.
  const ProjectedBoxes edge = ComputeProjectedBoxes(Pose({0.59f, 0, 1}, kIdentity), head, *stereo, *model, 0.8f);
  EXPECT_FALSE(edge.left_valid);
  EXPECT_NEAR(edge.left_box.width, 75.0f, 1e-3f);
  EXPECT_TRUE(ComputeProjectedBoxes(Pose({0.59f, 0, 1}, kIdentity), head, *stereo, *model, 0.7f).left_valid);
  // A corner behind the camera cannot be projected.
  const ProjectedBoxes behind = ComputeProjectedBoxes(Pose({0, 0, 0.01f}, Eigen::Quaternionf(Eigen::AngleAxisf(1.5f, Eigen::Vector3f::UnitY()))),
                                                      head, *stereo, *model, 0.1f);
  EXPECT_FALSE(behind.left_valid);
  EXPECT_EQ(behind.left_box, DetectionBox(0, 0, 0, 0));
  // The head pose and the extrinsics carry the object into each camera.
  stereo->SetRightExtrinsics(Pose({0.2f, 0, 0}, Eigen::Matrix3f::Identity()));
  const ProjectedBoxes shifted = ComputeProjectedBoxes(Pose({0, 0, 1}, kIdentity), Pose({0, 0, -1}, Eigen::Matrix3f::Identity()),
                                                       *stereo, *model, 0.8f);
  EXPECT_EQ(shifted.left_box, DetectionBox(295, 227.5f, 50, 25));
  EXPECT_EQ(shifted.right_box, DetectionBox(245, 227.5f, 50, 25));
}

namespace {

// The boxes as the points' projection gives them, one camera at a time: the corners carried into
// the camera by TransformToCamera, projected with ProjectPoints, bounded, clipped to the left image.
ProjectedBoxes ReferenceBoxes(const Pose& object, const Pose& head, const VidorCameraCalibration& calibration,
                              const ObjectModel& model, float min_share) {
  std::vector<cv::Point3f> corners;
  for (const Eigen::Vector3f& c : model.GetCorners()) corners.emplace_back(c.x(), c.y(), c.z());
  const auto width = static_cast<float>(calibration.GetLeftCamCalibration()->GetWidth());
  const auto height = static_cast<float>(calibration.GetLeftCamCalibration()->GetHeight());
  ProjectedBoxes out;
  for (const bool right : {false, true}) {
    const auto camera = right ? calibration.GetRightCamCalibration() : calibration.GetLeftCamCalibration();
    const ProjectionResult p = camera->ProjectPoints(corners, calibration.TransformToCamera(object, head, right), true);
    DetectionBox box(0, 0, 0, 0);
    if (std::find(p.valid.begin(), p.valid.end(), false) == p.valid.end()) {
      const BBoxLTRB b = Ombrivance::Geometry::ComputeBoundingBox(p.points);
      box = DetectionBox(b.left, b.top, b.right - b.left, b.bottom - b.top);
    }
    bool valid = false;
    const float area = box.width * box.height;
    if (area != 0.0f) {
      box = ClipBoxToImage(box, width, height);
      valid = box.width * box.height / area > min_share;
    }
    (right ? out.right_box : out.left_box) = box;
    (right ? out.right_valid : out.left_valid) = valid;
  }
  return out;
}

void ExpectSameBoxes(const ProjectedBoxes& got, const ProjectedBoxes& expected) {
  for (const auto& [a, b] : {std::pair(got.left_box, expected.left_box), std::pair(got.right_box, expected.right_box)}) {
    EXPECT_NEAR(a.x, b.x, 1e-9);
    EXPECT_NEAR(a.y, b.y, 1e-9);
    EXPECT_NEAR(a.width, b.width, 1e-9);
    EXPECT_NEAR(a.height, b.height, 1e-9);
  }
  EXPECT_EQ(got.left_valid, expected.left_valid);
  EXPECT_EQ(got.right_valid, expected.right_valid);
}

}  // namespace

// One frame's outlines, projected under a shared rotation and head pose, give the boxes of the
// point-by-point projection: for the default rig (distorted pinholes, turned cameras) and a fisheye
// one, for a screen, a box of eight corners and an outline of more than eight, with objects
// ahead, at the image's edges, partly and wholly behind the cameras.
TEST(ProjectedBoxes, FrameOutlinesEqualThePointByPointProjection) {
  auto fisheye = [] {
    Eigen::Matrix3f k;
    k << 240, 0, 318, 0, 241, 245, 0, 0, 1;
    return std::make_shared<FisheyeCalibration>(k, std::vector<float>{0.01f, 0.002f, -0.003f, 0.0005f}, 640, 480);
  };
  const auto defaultRig = GetDefaultVidorCameraCalibration();
  const std::shared_ptr<VidorCameraCalibration> rigs[] = {
      defaultRig,
      std::make_shared<VidorCameraCalibration>(fisheye(), fisheye(), defaultRig->GetLeftExtrinsics(),
                                               defaultRig->GetRightExtrinsics())};
  auto box = std::make_shared<Outline>();
  for (float x : {-0.1f, 0.1f})
    for (float y : {-0.05f, 0.05f})
      for (float z : {0.0f, 0.04f}) box->corners.emplace_back(x, y, z);
  auto many = std::make_shared<Outline>();
  for (int i = 0; i < 11; ++i) {
    const float a = 0.57f * static_cast<float>(i);
    many->corners.emplace_back(0.15f * std::cos(a), 0.1f * std::sin(a), 0.01f * static_cast<float>(i % 3));
  }
  const std::shared_ptr<ObjectModel> models[] = {Rectangle(0.312f, 0.195f), box, many};
  const Eigen::Quaternionf rotations[] = {
      Eigen::Quaternionf(Eigen::AngleAxisf(0.25f, Eigen::Vector3f(0.2f, 1.0f, 0.1f).normalized())), kHalfTurn,
      Eigen::Quaternionf(Eigen::AngleAxisf(1.4f, Eigen::Vector3f(0.5f, -0.3f, 1.0f).normalized())),
      Eigen::Quaternionf(Eigen::AngleAxisf(0.002f, Eigen::Vector3f::UnitX()))};
  const Pose heads[] = {Pose::Identity(),
                        Pose(Eigen::Vector3f(0.01f, -0.02f, 0.03f),
                             Eigen::Quaternionf(Eigen::AngleAxisf(0.05f, Eigen::Vector3f(1.0f, 0.3f, 0.0f).normalized())))};
  const Eigen::Vector3f positions[] = {{0, 0, 1.5f},   {-0.75f, -0.25f, 1.5f}, {0.75f, 0.25f, 1.5f}, {1.1f, 0, 1.0f},
                                       {0, -0.6f, 0.8f}, {0, 0, 0.05f},        {0.3f, 0.1f, -1.0f},  {0, 0, 12.0f}};
  OutlineProjector projector;  // one for all, as the tracker keeps it from frame to frame
  for (const auto& rig : rigs)
    for (const auto& model : models)
      for (const Eigen::Quaternionf& rotation : rotations)
        for (const Pose& head : heads) {
          projector.Start(Pose(Eigen::Vector3f::Zero(), rotation), head, *rig, *model, 0.1f);
          for (const Eigen::Vector3f& position : positions) {
            SCOPED_TRACE(testing::Message() << ProjectionModelToString(rig->GetLeftCamCalibration()->GetProjectionModel()) << " "
                                            << model->GetCorners().size() << " corners, rotation "
                                            << rotation.coeffs().transpose() << ", head " << head << "at "
                                            << position.transpose());
            const Pose object(position, rotation);
            const ProjectedBoxes expected = ReferenceBoxes(object, head, *rig, *model, 0.1f);
            ExpectSameBoxes(projector.Project(position), expected);
            ExpectSameBoxes(ComputeProjectedBoxes(object, head, *rig, *model, 0.1f), expected);
          }
        }
}

TEST(MultiObjectTracker, UnmatchedTrackOverlappingADetectionIsSparedAboveTheThreshold) {
  auto model = Rectangle(0.2f, 0.1f);
  const DetectionBox projected(270, 215, 100, 50);
  const DetectionBox atThreshold(270, 215, 500, 50);  // IoU exactly 0.2
  ASSERT_EQ(ComputeIoU(projected, atThreshold), 0.2f);
  const DetectionBox above(270, 215, 400, 50);
  struct Case {
    const char* name;
    std::shared_ptr<ObjectModel> model;
    Eigen::Quaternionf rotation;
    std::vector<DetectionBox> left, right;
    bool spared;
  };
  const std::vector<Case> cases = {
      {"at the threshold", model, kHalfTurn, {atThreshold}, {}, false},
      {"above it", model, kHalfTurn, {DetectionBox(0, 0, 5, 5), above}, {}, true},
      {"above it on the right", model, kHalfTurn, {}, {above}, true},
      {"no model", nullptr, kHalfTurn, {above}, {}, false},
      {"identity rotation", model, kIdentity, {above}, {}, false},
  };
  for (const Case& c : cases) {
    MultiObjectTracker tracker;
    ASSERT_TRUE(tracker.Initialize(ScreenParams(), localization_test::Stereo(), c.model, nullptr));
    tracker.Update({At({0, 0, 1}, 0.9f)}, {}, {}, c.rotation, Pose::Identity(), false);
    const auto r = tracker.Update({}, c.left, c.right, c.rotation, Pose::Identity(), false);
    const auto tracks = tracker.GetTracks();
    ASSERT_EQ(tracks.size(), 1u) << c.name;
    EXPECT_EQ(tracks[0].GetMisses(), c.spared ? 0u : 1u) << c.name;
    EXPECT_EQ(r.unmatched_rows.empty(), c.spared) << c.name;
    EXPECT_EQ(tracks[0].GetPriorInFov(), c.model != nullptr && c.rotation.w() != 1.0f) << c.name;
  }
}

TEST(MultiObjectTracker, ScoresAreWeightedByDistanceFromTheHead) {
  const Pose head({0, 0, 0.5f}, Eigen::Matrix3f::Identity());
  EXPECT_EQ(WeightScoreByDistance({0, 0, 1.3f}, head, 0.9f, 1.3f, 0.8f, 0.91f), 0.9f);  // nominal distance
  EXPECT_EQ(WeightScoreByDistance({0, 0, 0.9f}, head, 0.9f, 1.3f, 0.8f, 0.91f), 0.9f);
  EXPECT_FLOAT_EQ(WeightScoreByDistance({0, 0, 1.8f}, head, 0.9f, 1.3f, 0.8f, 0.5f), 0.45f);  // maximum
  EXPECT_FLOAT_EQ(WeightScoreByDistance({0, 0, 1.55f}, head, 0.8f, 1.3f, 0.8f, 0.5f), 0.6f);  // half way
  EXPECT_EQ(WeightScoreByDistance({0, 0, 1.81f}, head, 0.9f, 1.3f, 0.8f, 0.5f), 0.0f);
}

TEST(MultiObjectTracker, ParametersFromYaml) {
  const MultiObjectTracker::Params p = ScreenParams();
  EXPECT_FLOAT_EQ(p.max_distance, 0.4f);
  EXPECT_FLOAT_EQ(p.object_tracker_bbox_min_percent_in_frame, 0.8f);
  EXPECT_FLOAT_EQ(p.single_track_params.missed_slope, 0.005f);
  EXPECT_FLOAT_EQ(p.single_track_params.static_score_threshold, 0.94f);
  EXPECT_FALSE(p.single_track_params.use_kalman);
  EXPECT_FLOAT_EQ(p.single_track_params.kalman_filter_params.max_prediction_time_seconds, 0.25f);
  EXPECT_FLOAT_EQ(p.single_track_params.kalman_filter_params.sigma_initial_pos_noise, 0.0002f);

  testsupport::PerceptionLogCapture log;
  const auto partial =
      YAML::Load("{max_distance: 0.15, single_track_params: {missed_slope: 0.065, kalman_filter_params: {}}}")
          .as<MultiObjectTracker::Params>();
  EXPECT_FLOAT_EQ(partial.max_distance, 0.15f);
  EXPECT_FLOAT_EQ(partial.best_track_hysteresis, 0.2f);
  EXPECT_FLOAT_EQ(partial.single_track_params.missed_slope, 0.065f);
  EXPECT_FLOAT_EQ(partial.single_track_params.hits_slope, 0.15f);
  EXPECT_FLOAT_EQ(partial.single_track_params.kalman_filter_params.sigma_initial_vel_noise, 1.0f);
  EXPECT_TRUE(log.contains("[warning] Couldn't find bb_iou_threshold in yaml"));
  EXPECT_TRUE(log.contains("[warning] Couldn't find sigma_acc_noise in yaml"));
  for (const char* text : {"{max_distance: 0.1}", "{single_track_params: 3}",
                           "{single_track_params: {missed_slope: 0.1}}",
                           "{single_track_params: {kalman_filter_params: [1]}}"})
    EXPECT_THROW(YAML::Load(text).as<MultiObjectTracker::Params>(), YAML::InvalidNode) << text;
  EXPECT_THROW(YAML::Load("{max_distance: far, single_track_params: {kalman_filter_params: {}}}").as<MultiObjectTracker::Params>(),
               YAML::TypedBadConversion<float>);

  const YAML::Node encoded = YAML::Node(p);
  EXPECT_FLOAT_EQ(encoded["max_distance"].as<float>(), 0.4f);
  EXPECT_FALSE(encoded["object_tracker_bbox_min_percent_in_frame"].IsDefined());
  EXPECT_EQ(encoded["single_track_params"].size(), 9u);
  EXPECT_FALSE(encoded["single_track_params"]["kalman_filter_params"].IsDefined());
  EXPECT_EQ(encoded["single_track_params"]["max_missed_attempts_new_state"].as<int>(), 4);
}

}  // namespace
