// Single-object tracks: confidence, state changes on hits, misses and predictions, and the
// acceleration-driven Kalman filter of the track's position.
#include <sstream>

#include <gtest/gtest.h>

#include "algorithms/keyboard_tracking/sensor_tracker/sensor_tracker.h"
#include "algorithms/multi_object_tracker/single_object_track.h"
#include "utils/history_buffer/history_buffer.h"

namespace {

using namespace Ombrivance::Algorithms;
using Ombrivance::Geometry::ObjectLocalization;
using Ombrivance::Geometry::Pose;
using Ombrivance::Utils::HistoryBuffer;

ObjectLocalization At(const Eigen::Vector3f& position, float score, std::uint64_t t = 0) {
  ObjectLocalization l;
  l.pose = Pose(position, Eigen::Matrix3f::Identity());
  l.timestamp_ns = t;
  l.score = score;
  return l;
}

SingleObjectTrack::Params DocumentParams(float missed_slope) {
  SingleObjectTrack::Params p;
  p.missed_slope = missed_slope;
  p.hits_slope = 0.15f;
  p.t_since_update_slope = 0.00033f;
  p.static_score_threshold = 0.94f;
  return p;
}

TEST(SingleObjectTrack, NewTrackStartsFromItsLocalization) {
  const SingleObjectTrack track(7, At({1, 2, 3}, 0.8f, 500), DocumentParams(0.005f), nullptr);
  EXPECT_EQ(track.GetId(), 7u);
  EXPECT_EQ(track.GetState(), TrackState::New);
  EXPECT_FALSE(track.IsConfirmed());
  EXPECT_EQ(track.GetHits(), 1u);
  EXPECT_EQ(track.GetMisses(), 0u);
  EXPECT_EQ(track.GetLastUpdateNs(), 500u);
  EXPECT_TRUE(track.GetMoved());
  EXPECT_FALSE(track.GetPriorInFov());
  EXPECT_EQ(track.GetPosition(), Eigen::Vector3f(1, 2, 3));
  EXPECT_FLOAT_EQ(track.GetConfidence(), 0.15f * 0.8f);
  EXPECT_FALSE(track.GetFilter().IsInitialized());
}

TEST(SingleObjectTrack, BecomesActiveOnceItsConfidenceReachesTheThreshold) {
  struct Case {
    float score;
    std::uint32_t activeAtHit;
  };
  for (const Case& c : {Case{0.95f, 5}, Case{0.75f, 7}}) {
    SingleObjectTrack track(0, At({0, 0, 1}, c.score), DocumentParams(0.005f), nullptr);
    for (std::uint32_t hit = 2; hit <= c.activeAtHit; ++hit) {
      ASSERT_EQ(track.GetState(), TrackState::New) << c.score << " hit " << hit;
      track.Update(At({0, 0, 1}, c.score), false);
    }
    EXPECT_EQ(track.GetState(), TrackState::TrackActive) << c.score;
    EXPECT_EQ(track.GetHits(), c.activeAtHit);
  }
  SingleObjectTrack five(0, At({0, 0, 1}, 0.95f), DocumentParams(0.005f), nullptr);
  for (int i = 0; i < 4; ++i) five.Update(At({0, 0, 1}, 0.95f), false);
  EXPECT_FLOAT_EQ(five.GetConfidence(), 0.7125f);
}

TEST(SingleObjectTrack, ActiveTrackIsLostAfterEnoughConsecutiveMisses) {
  struct Case {
    float missedSlope;
    std::uint32_t lostAtMiss;
  };
  for (const Case& c : {Case{0.065f, 6}, Case{0.005f, 74}}) {
    SingleObjectTrack track(0, At({0, 0, 1}, 0.95f), DocumentParams(c.missedSlope), nullptr);
    for (int i = 0; i < 7; ++i) track.Update(At({0, 0, 1}, 0.95f), false);  // hit term 1
    ASSERT_EQ(track.GetState(), TrackState::TrackActive);
    for (std::uint32_t miss = 1; miss < c.lostAtMiss; ++miss) {
      track.MarkMissed();
      ASSERT_EQ(track.GetState(), TrackState::TrackActive) << c.missedSlope << " miss " << miss;
    }
    track.MarkMissed();
    EXPECT_EQ(track.GetState(), TrackState::Lost) << c.missedSlope;
    // Any hit brings a lost track back, whatever its confidence.
    track.Update(At({0, 0, 1}, 0.01f), false);
    EXPECT_EQ(track.GetState(), TrackState::TrackActive);
    EXPECT_LT(track.GetConfidence(), 0.6f);
  }
}

TEST(SingleObjectTrack, NewTrackIsRemovedAfterTooManyMissesSinceItsLastHit) {
  SingleObjectTrack track(0, At({0, 0, 1}, 1.0f), DocumentParams(0.0f), nullptr);
  track.Update(At({0, 0, 1}, 1.0f), false);
  track.Update(At({0, 0, 1}, 1.0f), false);  // confidence 0.45, still new
  for (int miss = 1; miss <= 4; ++miss) {
    track.MarkMissed();
    ASSERT_EQ(track.GetState(), TrackState::New) << miss;
  }
  track.Update(At({0, 0, 1}, 1.0f), false);  // the count restarts
  for (int miss = 1; miss <= 4; ++miss) track.MarkMissed();
  EXPECT_EQ(track.GetState(), TrackState::New);
  track.MarkMissed();
  EXPECT_EQ(track.GetState(), TrackState::Removed);
  EXPECT_EQ(track.GetMisses(), 5u);
  EXPECT_EQ(track.GetConfidence(), 0.0f);
  track.SetState(TrackState::TrackActive);
  EXPECT_GT(track.GetConfidence(), 0.0f);
}

TEST(SingleObjectTrack, LostTrackIsRemovedWhenItsConfidenceFalls) {
  SingleObjectTrack track(0, TrackState::Lost, At({0, 0, 1}, 0.95f), 7, 0, DocumentParams(0.065f));
  std::uint32_t misses = 0;
  while (track.GetState() == TrackState::Lost && misses < 100) {
    track.MarkMissed();
    ++misses;
  }
  EXPECT_EQ(track.GetState(), TrackState::Removed);
  // (1 - 15 * 0.065) * 0.95 = 0.02375 is the first value under 0.05.
  EXPECT_EQ(misses, 15u);
}

TEST(SingleObjectTrack, WeakLocalizationKeepsThePoseOfAStillTrack) {
  SingleObjectTrack track(0, At({0, 0, 1}, 0.9f), DocumentParams(0.005f), nullptr);
  track.Update(At({0, 0, 1}, 0.9f), true);  // a static frame clears `moved`
  ASSERT_FALSE(track.GetMoved());
  track.Update(At({0.1f, 0, 1}, 0.5f), true);  // below both the static threshold and the track's score
  EXPECT_EQ(track.GetPosition(), Eigen::Vector3f(0, 0, 1));
  EXPECT_FLOAT_EQ(track.GetScore(), 0.9f);
  EXPECT_EQ(track.GetHits(), 3u);
  track.Update(At({0.2f, 0, 1}, 0.95f), true);  // at or above the static threshold
  EXPECT_EQ(track.GetPosition(), Eigen::Vector3f(0.2f, 0, 1));
  track.Update(At({0.3f, 0, 1}, 0.96f), true);  // better than the track's score
  EXPECT_EQ(track.GetPosition(), Eigen::Vector3f(0.3f, 0, 1));
  track.MarkMoved(true);
  EXPECT_FALSE(track.GetMoved());
  track.MarkMoved(false);
  track.Update(At({0.4f, 0, 1}, 0.1f), false);  // moved: every hit replaces the pose
  EXPECT_EQ(track.GetPosition(), Eigen::Vector3f(0.4f, 0, 1));
  EXPECT_FLOAT_EQ(track.GetScore(), 0.1f);
}

TEST(SingleObjectTrack, IdleTracksRestWhileTheSceneIsStatic) {
  SingleObjectTrack track(0, TrackState::TrackActive, At({0, 0, 1}, 0.95f), 7, 0, DocumentParams(0.065f));
  track.Update(At({0, 0, 1}, 0.95f), true);  // moved was still set: stays active, then clears it
  EXPECT_EQ(track.GetState(), TrackState::TrackActive);
  track.Update(At({0, 0, 1}, 0.95f), true);
  EXPECT_EQ(track.GetState(), TrackState::Idle);
  // Out of view, misses are not counted; in view they are, without a state change.
  track.MarkMissed();
  EXPECT_EQ(track.GetMisses(), 0u);
  track.SetPriorInFov(true);
  for (int i = 0; i < 14; ++i) track.MarkMissed();
  EXPECT_EQ(track.GetMisses(), 14u);
  EXPECT_EQ(track.GetState(), TrackState::Idle);
  // A prediction in view with the confidence under the idle threshold loses it...
  track.MarkMissed();  // (1 - 15 * 0.065) * 0.95 < 0.05
  track.Predict(0);
  EXPECT_EQ(track.GetState(), TrackState::Lost);
  // ...and a non-static frame wakes an idle one.
  SingleObjectTrack idle(1, TrackState::Idle, At({0, 0, 1}, 0.95f), 7, 0, DocumentParams(0.065f));
  idle.Update(At({0, 0, 1}, 0.95f), true);
  idle.Predict(0);
  EXPECT_EQ(idle.GetState(), TrackState::Idle);
  idle.MarkMoved(false);
  idle.Predict(0);
  EXPECT_EQ(idle.GetState(), TrackState::TrackActive);
}

TEST(SingleObjectTrack, PredictionAgesTheTrack) {
  SingleObjectTrack::Params p = DocumentParams(0.065f);
  p.t_since_update_slope = 0.5f;
  SingleObjectTrack track(0, TrackState::TrackActive, At({0, 0, 1}, 1.0f, 1'000'000'000), 7, 0, p);
  track.Predict(1'500'000'000);
  EXPECT_FLOAT_EQ(track.GetTimeSinceUpdate(), 0.5f);
  EXPECT_FLOAT_EQ(track.GetConfidence(), 0.75f);
  EXPECT_EQ(track.GetState(), TrackState::TrackActive);
  track.Predict(1'900'000'000);
  EXPECT_EQ(track.GetState(), TrackState::Lost);  // 1 - 0.45 = 0.55 < 0.6
  track.Update(At({0, 0, 1}, 1.0f, 1'900'000'000), false);
  EXPECT_EQ(track.GetTimeSinceUpdate(), 0.0f);
}

TEST(SingleObjectTrack, TextForm) {
  SingleObjectTrack track(3, At({1, 2, 3}, 1.0f), DocumentParams(0.005f), nullptr);
  track.SetPriorInFov(true);
  std::ostringstream os;
  os << track;
  EXPECT_EQ(os.str(),
            "Track Id: 3\nPosition: 1\n2\n3\nConfidence: 0.15\nState: 0\nHits: 1\nMisses: 0\nTime since update: 0\n"
            "Prior in FOV: 1\n");
}

TEST(SingleObjectTrack, KalmanNeedsASensorTracker) {
  SingleObjectTrack::Params p = DocumentParams(0.005f);
  p.use_kalman = true;
  try {
    SingleObjectTrack track(0, At({0, 0, 1}, 1.0f), p, nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No sensor tracker passed when running with kalman filter");
  }
  EXPECT_THROW(SingleObjectTrack(0, TrackState::New, At({0, 0, 1}, 1.0f), 1, 0, p), std::runtime_error);

  // With one (no offset, no acceleration yet) the filter follows the localizations.
  p.kalman_filter_params.sigma_initial_pos_noise = 0.0002f;
  p.kalman_filter_params.sigma_initial_vel_noise = 0.0002f;
  auto sensor = std::make_shared<Ombrivance::KeyboardTracking::SensorTracker>();
  SingleObjectTrack track(0, At({0, 0, 1}, 1.0f, 1'000'000'000), p, sensor);
  ASSERT_TRUE(track.GetFilter().IsInitialized());
  track.Update(At({0.01f, 0, 1}, 0.5f, 1'033'000'000), false);
  EXPECT_GT(track.GetPosition().x(), 0.0f);
  EXPECT_LT(track.GetPosition().x(), 0.01f);
  EXPECT_FLOAT_EQ(track.GetScore(), 0.1f * 0.5f + 0.9f * 1.0f);
}

TEST(HistoryBuffer, SamplesBetweenExcludeTheStartAndIncludeTheEnd) {
  HistoryBuffer<int> h(4);
  for (int i = 1; i <= 6; ++i) h.Add(static_cast<std::uint64_t>(i) * 10, i);  // keeps 30, 40, 50, 60
  auto times = [&](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (const auto& e : h.GetSamplesBetween(from, to)) out.push_back(e.time);
    return out;
  };
  EXPECT_EQ(times(30, 50), (std::vector<std::uint64_t>{40, 50}));
  EXPECT_EQ(times(0, 100), (std::vector<std::uint64_t>{30, 40, 50, 60}));
  EXPECT_EQ(times(45, 46), std::vector<std::uint64_t>{});
  EXPECT_EQ(times(60, 30), std::vector<std::uint64_t>{});
}

class KalmanFilterTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kT0 = 10'000'000'000;
  void SetUp() override {
    params.max_prediction_time_seconds = 0.25f;
    params.sigma_initial_vel_noise = 0.0002f;
    params.sigma_initial_pos_noise = 0.0002f;
    filter.Initialize(params, Eigen::Vector3f(1, 2, 3), history, kT0);
  }
  KalmanFilterParams params;
  std::shared_ptr<HistoryBuffer<Eigen::Vector3f>> history = std::make_shared<HistoryBuffer<Eigen::Vector3f>>(64);
  KalmanPositionFilter filter;
};

TEST_F(KalmanFilterTest, HorizonAndLookAheadInNanoseconds) {
  EXPECT_EQ(filter.GetPredictionHorizonNs(), 250'000'000u);
  EXPECT_EQ(filter.GetAccelerationLookAheadNs(), 5'000'000u);
  EXPECT_EQ(filter.GetFilterPosition(), Eigen::Vector3f(1, 2, 3));
  EXPECT_EQ(filter.GetCurrentTime(), kT0);
  KalmanPositionFilter half;
  params.max_prediction_time_seconds = 0.5f;
  half.Initialize(params, Eigen::Vector3f::Zero(), history, 0);
  EXPECT_EQ(half.GetPredictionHorizonNs(), 500'000'000u);
}

TEST_F(KalmanFilterTest, PredictionDropsOutOneNanosecondPastTheHorizon) {
  filter.PredictTo(kT0 + 250'000'000);
  EXPECT_TRUE(filter.IsInitialized());
  EXPECT_EQ(filter.GetCurrentTime(), kT0 + 250'000'000);
  filter.PredictTo(kT0 + 250'000'001);
  EXPECT_FALSE(filter.IsInitialized());
  EXPECT_FALSE(filter.GetObjectPosition().second);
  // The next measurement starts it afresh there.
  filter.Update(kT0 + 400'000'000, Eigen::Vector3f(4, 5, 6));
  EXPECT_TRUE(filter.IsInitialized());
  EXPECT_EQ(filter.GetCurrentTime(), kT0 + 400'000'000);
  EXPECT_EQ(filter.GetCheckpointTime(), kT0 + 400'000'000);
  EXPECT_EQ(filter.GetObjectPosition().first, Eigen::Vector3f(4, 5, 6));
}

TEST_F(KalmanFilterTest, AccelerationSamplesDriveTheIntervalsEndingAtThem) {
  history->Add(kT0 + 50'000'000, Eigen::Vector3f(2, 0, 0));
  history->Add(kT0 + 105'000'000, Eigen::Vector3f(0, 4, 0));  // exactly the look-ahead past t
  history->Add(kT0 + 105'000'001, Eigen::Vector3f(0, 0, 100));  // beyond it
  filter.PredictTo(kT0 + 100'000'000);
  // 0.05 s at 2 m/s² along x, then 0.05 s coasting at 0.1 m/s; 0.05 s at 4 m/s² along y.
  const Eigen::Matrix<float, 6, 1> x = filter.GetState();
  EXPECT_NEAR(x(0), 1.0f + 0.0025f + 0.005f, 1e-6f);
  EXPECT_NEAR(x(1), 2.0f + 0.005f, 1e-6f);
  EXPECT_NEAR(x(2), 3.0f, 1e-6f);
  EXPECT_NEAR(x(3), 0.1f, 1e-6f);
  EXPECT_NEAR(x(4), 0.2f, 1e-6f);
  EXPECT_NEAR(x(5), 0.0f, 1e-6f);
  EXPECT_EQ(filter.GetFilterPosition(), x.head<3>());
  // An earlier time predicts nothing.
  filter.PredictTo(kT0 + 10'000'000);
  EXPECT_EQ(filter.GetCurrentTime(), kT0 + 100'000'000);
  EXPECT_EQ(filter.GetState(), x);
}

TEST_F(KalmanFilterTest, LateMeasurementsRewindToTheLastCorrection) {
  filter.Update(kT0 + 100'000'000, Eigen::Vector3f(1.001f, 2, 3));
  EXPECT_EQ(filter.GetCheckpointTime(), kT0 + 100'000'000);
  const float corrected = filter.GetFilterPosition().x();
  EXPECT_GT(corrected, 1.0f);
  EXPECT_LT(corrected, 1.001f);
  filter.PredictTo(kT0 + 200'000'000);
  filter.Update(kT0 + 150'000'000, Eigen::Vector3f(1.001f, 2, 3));
  EXPECT_EQ(filter.GetCurrentTime(), kT0 + 150'000'000);
  EXPECT_EQ(filter.GetCheckpointTime(), kT0 + 150'000'000);
  // Older than the checkpoint: corrected on the checkpoint state, and time moves back.
  filter.Update(kT0 + 120'000'000, Eigen::Vector3f(1.001f, 2, 3));
  EXPECT_EQ(filter.GetCurrentTime(), kT0 + 120'000'000);
  EXPECT_TRUE(filter.IsInitialized());
}

TEST_F(KalmanFilterTest, CopiesOwnTheirMatrices) {
  KalmanPositionFilter copy = filter;
  copy.Update(kT0 + 100'000'000, Eigen::Vector3f(2, 2, 3));
  EXPECT_EQ(filter.GetState()(0), 1.0f);
  EXPECT_EQ(filter.GetCurrentTime(), kT0);
  filter.PredictTo(kT0 + 50'000'000);
  KalmanPositionFilter assigned;
  assigned = copy;
  assigned.Update(kT0 + 200'000'000, Eigen::Vector3f(5, 5, 5));
  EXPECT_LT(copy.GetState()(0), 2.0f);
  EXPECT_EQ(copy.GetCurrentTime(), kT0 + 100'000'000);
}

}  // namespace
