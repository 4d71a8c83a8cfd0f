// Debug images of the trackers: every operation returns a new image and leaves its input as it was.
// Colours are BGR; float pixel positions are rounded to the nearest integer, halves to even.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "geometry/calibration/cam_calibration/cam_calibration_interface.h"
#include "geometry/calibration/cam_calibration/vidor_camera_calibration.h"
#include "geometry/detection.h"
#include "geometry/pose.h"
#include "models/object_model.h"

namespace Ombrivance::Utils::DebugDrawing {

// A BGR copy: grey frames are converted, colour frames copied.
cv::Mat ToBgr(const cv::Mat& image);

// The frame with each detection's box (magenta) and numbered keypoints, written as
// "<folder>/detection_<time stamp, at least 16 digits>_<index>.jpg"; nothing is written for a frame
// without detections. A detection without a keypoint list is drawn without keypoints.
void DumpDetectionsFrame(const cv::Mat& image, const PoseResult& detections, const std::string& folder,
                         std::uint64_t timestamp, std::int32_t index);
// The file name part of a dump: "detection_<time stamp>_<index>.jpg".
std::string DetectionsFrameName(std::uint64_t timestamp, std::int32_t index);

// Keypoints in random colours, each numbered in red at its position (the confidence is not drawn).
cv::Mat DrawKeypointsWithIndices(const cv::Mat& image, const std::vector<Keypoint>& keypoints);
cv::Mat DrawBox(const cv::Rect2f& box, const cv::Mat& image);
cv::Mat DrawBoxAndPoints(const cv::Rect2f& box, const cv::Mat& image, const std::vector<cv::Point2f>& points);

// The pose's x (red), y (green) and z (blue) axes of the given length, projected with the camera.
cv::Mat DrawPoseAxes(const cv::Mat& image, const Geometry::Pose& pose,
                     const std::shared_ptr<Geometry::ICamCalibrationInterface>& camera, float axis_length);
// OpenCV's frame axes; `camera_matrix` holds K column by column.
cv::Mat DrawPoseFrameAxes(const Geometry::Pose& pose, const std::vector<float>& camera_matrix,
                          const std::vector<float>& distortion, float axis_length, const cv::Mat& image);
// A cube of side `side` at the pose, green, drawn only when every corner is in front of the
// camera and projects inside the image (borders included). `camera_matrix` is kept column by column.
cv::Mat DrawPoseCube(const cv::Mat& image, const Geometry::Pose& pose, const cv::Mat& camera_matrix,
                     const std::vector<float>& distortion, float side);
// Pose axes, the object's projected outline corners and, when all project, its outline.
cv::Mat DrawObjectPoseOutline(const cv::Mat& image, const Geometry::Pose& pose, const Models::ObjectModel& object,
                              const std::shared_ptr<Geometry::ICamCalibrationInterface>& camera);
// The polygon of homogeneous points (4 × N) seen by one rig camera, filled green when more than
// two are in front of it and all of those inside the image.
cv::Mat FillProjectedPolygon(const cv::Mat& image, bool use_right_camera, const Eigen::Matrix4f& transform,
                             const std::shared_ptr<Geometry::VidorCameraCalibration>& calibration,
                             const Eigen::Matrix<float, 4, Eigen::Dynamic>& points);
// Both images side by side in one BGR image (the second is expected to have the first's size).
cv::Mat ConcatSideBySide(const cv::Mat& left, const cv::Mat& right);

// A one-channel image as width × height × 3 interleaved floats in 0..1 (resized when needed);
// `buffer` must hold that many floats.
void PrepareGrayNetworkInput(const cv::Mat& image, std::int32_t width, std::int32_t height, float* buffer);

}  // namespace Ombrivance::Utils::DebugDrawing
