#include "geometry/debug_drawing/debug_drawing.h"

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/file_utils/native_path.h"

namespace Ombrivance::Utils::DebugDrawing {

namespace {

const cv::Scalar kRed(0, 0, 255, 0);
const cv::Scalar kGreen(0, 255, 0, 0);
const cv::Scalar kBlue(255, 0, 0, 0);
const cv::Scalar kMagenta(255, 0, 255, 0);

cv::Point Rounded(const cv::Point2f& p) { return {cvRound(p.x), cvRound(p.y)}; }
cv::Rect RoundedBox(const cv::Rect2f& b) {
  return {cvRound(b.x), cvRound(b.y), cvRound(b.width), cvRound(b.height)};
}

// R of the pose as OpenCV's rotation vector, and its translation as a 3 × 1 vector.
void RvecTvec(const Geometry::Pose& pose, cv::Vec3d& rvec, cv::Vec3d& tvec) {
  const Eigen::Matrix3f r = pose.GetRotation();
  cv::Matx33d m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = r(i, j);
  cv::Rodrigues(m, rvec);
  const Eigen::Vector3f t = pose.GetTranslation();
  tvec = cv::Vec3d(t.x(), t.y(), t.z());
}

std::vector<cv::Point3f> ToCv(const std::vector<Eigen::Vector3f>& points) {
  std::vector<cv::Point3f> out;
  out.reserve(points.size());
  for (const auto& p : points) out.emplace_back(p.x(), p.y(), p.z());
  return out;
}

}  // namespace

cv::Mat ToBgr(const cv::Mat& image) {
  cv::Mat out;
  if (image.channels() > 1) {
    image.copyTo(out);
  } else {
    cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
  }
  return out;
}

std::string DetectionsFrameName(std::uint64_t timestamp, std::int32_t index) {
  return fmt::format("detection_{0:016}_{1}.jpg", timestamp, index);
}

void DumpDetectionsFrame(const cv::Mat& image, const PoseResult& detections, const std::string& folder,
                         std::uint64_t timestamp, std::int32_t index) {
  cv::Mat out = ToBgr(image);
  for (std::size_t i = 0; i < detections.detections.size(); ++i) {
    cv::rectangle(out, RoundedBox(detections.detections[i].box), kMagenta, 1);
    // The detector gives one list per detection; a shorter list set is never read past.
    if (i < detections.keypoints.size()) out = DrawKeypointsWithIndices(out, detections.keypoints[i]);
  }
  if (detections.detections.empty()) return;
  cv::imwrite(NativePathOf(folder + "/" + DetectionsFrameName(timestamp, index)), out);
}

cv::Mat DrawKeypointsWithIndices(const cv::Mat& image, const std::vector<Keypoint>& keypoints) {
  std::vector<cv::KeyPoint> points;
  points.reserve(keypoints.size());
  for (const auto& k : keypoints) points.emplace_back(k.x, k.y, 3.0f, -1.0f, 0.0f, 0, -1);
  cv::Mat out;
  cv::drawKeypoints(image, points, out, cv::Scalar::all(-1), cv::DrawMatchesFlags::DRAW_RICH_KEYPOINTS);
  for (std::size_t i = 0; i < keypoints.size(); ++i)
    cv::putText(out, std::to_string(i), Rounded({keypoints[i].x, keypoints[i].y}), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                kRed, 1);
  return out;
}

cv::Mat DrawBox(const cv::Rect2f& box, const cv::Mat& image) {
  cv::Mat out = ToBgr(image);
  cv::rectangle(out, RoundedBox(box), kMagenta, 1);
  return out;
}

cv::Mat DrawBoxAndPoints(const cv::Rect2f& box, const cv::Mat& image, const std::vector<cv::Point2f>& points) {
  cv::Mat out = DrawBox(box, image);
  for (const auto& p : points) cv::circle(out, Rounded(p), 2, kRed, 1);
  return out;
}

cv::Mat DrawPoseAxes(const cv::Mat& image, const Geometry::Pose& pose,
                     const std::shared_ptr<Geometry::ICamCalibrationInterface>& camera, float axis_length) {
  cv::Mat out = ToBgr(image);
  const std::vector<cv::Point3f> axes = {
      {0.0f, 0.0f, 0.0f}, {axis_length, 0.0f, 0.0f}, {0.0f, axis_length, 0.0f}, {0.0f, 0.0f, axis_length}};
  const Geometry::ProjectionResult projected = camera->ProjectPoints(axes, pose, true);
  const auto rounded = [&](std::size_t i) { return Rounded(projected.points[i]); };
  const cv::Point origin = rounded(0);
  cv::arrowedLine(out, origin, rounded(1), kRed, 2, cv::LINE_AA, 0, 0.1);
  cv::arrowedLine(out, origin, rounded(2), kGreen, 2, cv::LINE_AA, 0, 0.1);
  cv::arrowedLine(out, origin, rounded(3), kBlue, 2, cv::LINE_AA, 0, 0.1);
  return out;
}

cv::Mat DrawPoseFrameAxes(const Geometry::Pose& pose, const std::vector<float>& camera_matrix,
                          const std::vector<float>& distortion, float axis_length, const cv::Mat& image) {
  cv::Mat out = ToBgr(image);
  cv::Matx33d k;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) k(i, j) = camera_matrix.at(static_cast<std::size_t>(j * 3 + i));
  cv::Vec3d rvec, tvec;
  RvecTvec(pose, rvec, tvec);
  cv::drawFrameAxes(out, k, distortion, rvec, tvec, axis_length, 3);
  return out;
}

cv::Mat DrawPoseCube(const cv::Mat& image, const Geometry::Pose& pose, const cv::Mat& camera_matrix,
                     const std::vector<float>& distortion, float side) {
  cv::Mat out = ToBgr(image);
  const float s = side;
  const std::vector<cv::Point3f> corners = {{0, 0, 0}, {0, s, 0}, {s, s, 0}, {s, 0, 0},
                                            {0, 0, s}, {0, s, s}, {s, s, s}, {s, 0, s}};
  cv::Mat k;
  cv::Mat(camera_matrix.t()).convertTo(k, CV_64F);
  Eigen::Matrix3f ke;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) ke(i, j) = static_cast<float>(k.at<double>(i, j));
  if (!Geometry::ArePointsInFrontOfCamera(pose, ke, corners)) return out;
  cv::Vec3d rvec, tvec;
  RvecTvec(pose, rvec, tvec);
  std::vector<cv::Point2f> projected;
  cv::projectPoints(corners, rvec, tvec, k, distortion, projected);
  if (!Geometry::ArePointsInsideImage(projected, out.rows, out.cols)) return out;
  const int faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 4, 5, 1}, {1, 5, 6, 2}, {2, 6, 7, 3}, {3, 7, 4, 0}};
  std::vector<std::vector<cv::Point>> contours;
  for (const auto& f : faces) {
    std::vector<cv::Point> face;
    for (int c : f) face.push_back(Rounded(projected[static_cast<std::size_t>(c)]));
    contours.push_back(face);
  }
  cv::drawContours(out, contours, -1, kGreen, 3);
  return out;
}

cv::Mat DrawObjectPoseOutline(const cv::Mat& image, const Geometry::Pose& pose, const Models::ObjectModel& object,
                              const std::shared_ptr<Geometry::ICamCalibrationInterface>& camera) {
  cv::Mat out = DrawPoseAxes(image, pose, camera, 0.05f);
  const Geometry::ProjectionResult projected = camera->ProjectPoints(ToCv(object.GetCorners()), pose, true);
  bool all_valid = true;
  for (std::size_t i = 0; i < projected.points.size(); ++i) {
    cv::circle(out, Rounded(projected.points[i]), 3, kGreen, 1);
    if (i >= projected.valid.size() || !projected.valid[i]) all_valid = false;
  }
  if (all_valid && !projected.points.empty()) {
    std::vector<cv::Point> outline;
    for (const auto& p : projected.points) outline.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    cv::polylines(out, outline, true, cv::Scalar(255, 0, 128, 0), 1);
  }
  return out;
}

cv::Mat FillProjectedPolygon(const cv::Mat& image, bool use_right_camera, const Eigen::Matrix4f& transform,
                             const std::shared_ptr<Geometry::VidorCameraCalibration>& calibration,
                             const Eigen::Matrix<float, 4, Eigen::Dynamic>& points) {
  cv::Mat out = ToBgr(image);
  const auto camera = use_right_camera ? calibration->GetRightCamCalibration() : calibration->GetLeftCamCalibration();
  const Geometry::Pose extrinsics =
      use_right_camera ? calibration->GetRightExtrinsics() : calibration->GetLeftExtrinsics();
  const Eigen::Matrix4f t = (transform * extrinsics.GetMatrix()).inverse();
  const Eigen::Matrix3f& k = camera->GetIntrinsics();
  std::vector<cv::Point2f> projected;
  for (Eigen::Index c = 0; c < points.cols(); ++c) {
    const Eigen::Vector3f uvw = k * (t * points.col(c)).head<3>();
    if (uvw.z() < 0) continue;
    projected.emplace_back(uvw.x() / uvw.z(), uvw.y() / uvw.z());
  }
  if (projected.size() <= 2 || !Geometry::ArePointsInsideImage(projected, out.rows, out.cols)) return out;
  std::vector<cv::Point> polygon;
  for (const auto& p : projected) polygon.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  cv::fillPoly(out, std::vector<std::vector<cv::Point>>{polygon}, kGreen);
  return out;
}

cv::Mat ConcatSideBySide(const cv::Mat& left, const cv::Mat& right) {
  cv::Mat out = cv::Mat::zeros(left.rows, left.cols * 2, CV_8UC3);
  ToBgr(left).copyTo(out(cv::Rect(0, 0, left.cols, left.rows)));
  const cv::Mat r = ToBgr(right);
  r.copyTo(out(cv::Rect(left.cols, 0, r.cols, r.rows)));
  return out;
}

void PrepareGrayNetworkInput(const cv::Mat& image, std::int32_t width, std::int32_t height, float* buffer) {
  CV_Assert(image.channels() == 1);
  cv::Mat sized = image;
  if (image.cols != width || image.rows != height) cv::resize(image, sized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  cv::Mat grey;
  sized.convertTo(grey, CV_32F, 1.0 / 255.0);
  cv::Mat out(height, width, CV_32FC3, buffer);
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, out);
}

}  // namespace Ombrivance::Utils::DebugDrawing
