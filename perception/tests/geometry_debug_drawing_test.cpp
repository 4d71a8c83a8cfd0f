#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "geometry/debug_drawing/debug_drawing.h"
#include "localization_test_support.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"

namespace dd = Ombrivance::Utils::DebugDrawing;
namespace fs = std::filesystem;
using Ombrivance::Keypoint;
using Ombrivance::PoseResult;
using Ombrivance::YoloDetection;
using Ombrivance::Geometry::Pose;

namespace {

const cv::Vec3b kMagenta(255, 0, 255), kRed(0, 0, 255), kGreen(0, 255, 0);

cv::Mat Grey() { return cv::Mat(480, 640, CV_8UC1, cv::Scalar(40)); }

PoseResult Detections(std::size_t boxes, std::size_t lists) {
  PoseResult r;
  for (std::size_t i = 0; i < boxes; ++i) {
    YoloDetection d;
    d.box = cv::Rect2f(100.4f + 100 * i, 50.6f, 60, 40);
    r.detections.push_back(d);
  }
  for (std::size_t i = 0; i < lists; ++i) r.keypoints.push_back({{110.0f + 100 * i, 60.0f, 0.1f}, {140.0f + 100 * i, 70.0f, 0.9f}});
  return r;
}

bool AnyPixel(const cv::Mat& bgr, const cv::Rect& area, const cv::Vec3b& colour) {
  const cv::Mat part = bgr(area & cv::Rect(0, 0, bgr.cols, bgr.rows));
  for (int y = 0; y < part.rows; ++y)
    for (int x = 0; x < part.cols; ++x)
      if (part.at<cv::Vec3b>(y, x) == colour) return true;
  return false;
}

}  // namespace

TEST(DebugDrawing, DumpFileNames) {
  EXPECT_EQ(dd::DetectionsFrameName(1234, 0), "detection_0000000000001234_0.jpg");
  EXPECT_EQ(dd::DetectionsFrameName(12345678901234567ULL, 3), "detection_12345678901234567_3.jpg");
}

TEST(DebugDrawing, DumpWritesAnnotatedFramesWithDetectionsOnly) {
  const testsupport::TempDir dir("debug-dump");
  const cv::Mat frame = Grey();
  const cv::Mat before = frame.clone();
  dd::DumpDetectionsFrame(frame, PoseResult{}, dir.path().string(), 1234, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // More detections than keypoint lists: the last one is drawn without keypoints.
  dd::DumpDetectionsFrame(frame, Detections(2, 1), dir.path().string(), 1234, 0);
  const fs::path file = dir.path() / "detection_0000000000001234_0.jpg";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);
  const cv::Mat written = cv::imread(file.string());
  EXPECT_EQ(written.size(), frame.size());
  EXPECT_EQ(written.channels(), 3);
}

TEST(DebugDrawing, ADumpFolderInWindowsFormGetsItsFrames) {
  const testsupport::ScopedSimRoot root;
  const testsupport::TempDir dir("debug-dump-windows");
  std::string folder = "Z:" + dir.path().string();  // the stand-in maps Z: to the host's root
  for (auto& c : folder)
    if (c == '/') c = '\\';
  dd::DumpDetectionsFrame(Grey(), Detections(1, 1), folder, 99, 2);
  EXPECT_TRUE(fs::exists(dir.path() / "detection_0000000000000099_2.jpg"));
}

TEST(DebugDrawing, BoxesAreMagentaOnABgrCopy) {
  const cv::Mat grey = Grey();
  const cv::Mat drawn = dd::DrawBox(cv::Rect2f(100.4f, 50.6f, 60, 40), grey);
  ASSERT_EQ(drawn.type(), CV_8UC3);
  EXPECT_EQ(drawn.at<cv::Vec3b>(51, 100), kMagenta);  // the rounded top-left corner
  EXPECT_EQ(drawn.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 40, 40));
  EXPECT_EQ(cv::countNonZero(grey != 40), 0);
  // A colour frame is drawn on an unchanged copy.
  const cv::Mat colour(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat points = dd::DrawBoxAndPoints(cv::Rect2f(10, 10, 5, 5), colour, {{300.0f, 200.0f}});
  EXPECT_EQ(colour.at<cv::Vec3b>(10, 10), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(points.at<cv::Vec3b>(10, 10), kMagenta);
  EXPECT_EQ(points.at<cv::Vec3b>(198, 300), kRed);  // the circle of radius 2
}

TEST(DebugDrawing, KeypointsAreNumberedInRed) {
  const std::vector<Keypoint> keypoints = {{100, 100, 0.0f}, {300, 200, 0.5f}, {500, 400, 1.0f}};
  const cv::Mat grey = Grey();
  const cv::Mat drawn = dd::DrawKeypointsWithIndices(grey, keypoints);
  ASSERT_EQ(drawn.type(), CV_8UC3);
  for (const auto& k : keypoints) {
    SCOPED_TRACE(k.x);
    // The number's glyph sits right of and above its bottom-left corner at the keypoint.
    EXPECT_TRUE(AnyPixel(drawn, cv::Rect(static_cast<int>(k.x), static_cast<int>(k.y) - 12, 12, 12), kRed));
  }
  EXPECT_EQ(cv::countNonZero(grey != 40), 0);
}

TEST(DebugDrawing, CubeOnlyWhenEveryCornerIsInsideTheImage) {
  // fx = 512 keeps the projections exact: a corner at x = 0.625 m and z = 1 m lands on column 640.
  cv::Mat k = (cv::Mat_<float>(3, 3) << 512, 0, 320, 0, 512, 240, 0, 0, 1);
  const cv::Mat byColumns = k.t();
  const std::vector<float> distortion(5, 0.0f);
  const cv::Mat grey = Grey();
  const cv::Mat plain = dd::ToBgr(grey);
  struct Case {
    float tx;
    bool drawn;
  } cases[] = {{0.5f, true}, {0.501953125f, false}};  // right edge at column 640, then 641
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tx);
    const Pose pose(Eigen::Vector3f(c.tx, 0.0f, 1.0f), Eigen::Matrix3f::Identity());
    const cv::Mat out = dd::DrawPoseCube(grey, pose, byColumns, distortion, 0.125f);
    EXPECT_EQ(cv::norm(out, plain, cv::NORM_INF) > 0, c.drawn);
    if (c.drawn) {
      EXPECT_EQ(out.at<cv::Vec3b>(240, 576), kGreen);  // corner (0.5, 0, 1)
    }
  }
  // Behind the camera: nothing.
  const Pose behind(Eigen::Vector3f(0.0f, 0.0f, -1.0f), Eigen::Matrix3f::Identity());
  EXPECT_EQ(cv::norm(dd::DrawPoseCube(grey, behind, byColumns, distortion, 0.125f), plain, cv::NORM_INF), 0.0);
}

TEST(DebugDrawing, ProjectedPolygonNeedsThreePointsInFront) {
  const auto rig = localization_test::Stereo();
  const cv::Mat grey = Grey();
  Eigen::Matrix<float, 4, Eigen::Dynamic> square(4, 4);
  square << -0.1f, 0.1f, 0.1f, -0.1f,  //
      -0.1f, -0.1f, 0.1f, 0.1f,       //
      1, 1, 1, 1,                     //
      1, 1, 1, 1;
  const cv::Mat filled = dd::FillProjectedPolygon(grey, false, Eigen::Matrix4f::Identity(), rig, square);
  EXPECT_EQ(filled.at<cv::Vec3b>(240, 320), kGreen);
  Eigen::Matrix<float, 4, Eigen::Dynamic> two = square;
  two(2, 2) = two(2, 3) = -1;  // behind the camera
  const cv::Mat none = dd::FillProjectedPolygon(grey, true, Eigen::Matrix4f::Identity(), rig, two);
  EXPECT_EQ(cv::norm(none, dd::ToBgr(grey), cv::NORM_INF), 0.0);
}

TEST(DebugDrawing, PoseAxesAndOutline) {
  const auto camera = localization_test::Pinhole();
  Ombrivance::Models::ObjectModel screen;
  screen.corners = {{-0.156f, -0.0975f, 0}, {0.156f, -0.0975f, 0}, {0.156f, 0.0975f, 0}, {-0.156f, 0.0975f, 0}};
  const Pose pose(Eigen::Vector3f(0, 0, 0.6f), Eigen::Matrix3f::Identity());
  const cv::Mat out = dd::DrawObjectPoseOutline(Grey(), pose, screen, camera);
  EXPECT_TRUE(AnyPixel(out, cv::Rect(322, 236, 30, 8), kRed));  // the x axis from the centre
  EXPECT_EQ(out.at<cv::Vec3b>(158, 250), cv::Vec3b(255, 0, 128));  // top edge, rows truncated: 158.75
  const std::vector<float> k = {500, 0, 0, 0, 500, 0, 320, 240, 1};  // column by column
  const cv::Mat axes = dd::DrawPoseFrameAxes(pose, k, std::vector<float>(5, 0.0f), 0.05f, Grey());
  EXPECT_TRUE(AnyPixel(axes, cv::Rect(330, 236, 20, 8), kRed));
}

TEST(DebugDrawing, SideBySideAndNetworkInput) {
  const cv::Mat left(2, 3, CV_8UC1, cv::Scalar(10)), right(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat both = dd::ConcatSideBySide(left, right);
  ASSERT_EQ(both.size(), cv::Size(6, 2));
  EXPECT_EQ(both.at<cv::Vec3b>(1, 2), cv::Vec3b(10, 10, 10));
  EXPECT_EQ(both.at<cv::Vec3b>(1, 3), cv::Vec3b(1, 2, 3));

  cv::Mat grey = (cv::Mat_<std::uint8_t>(1, 2) << 0, 255);
  std::vector<float> buffer(6, -1.0f);
  dd::PrepareGrayNetworkInput(grey, 2, 1, buffer.data());
  EXPECT_EQ(buffer, (std::vector<float>{0, 0, 0, 1, 1, 1}));
  std::vector<float> resized(4 * 2 * 3, -1.0f);
  dd::PrepareGrayNetworkInput(grey, 4, 2, resized.data());
  EXPECT_EQ(resized.front(), 0.0f);
  EXPECT_EQ(resized.back(), 1.0f);
}
