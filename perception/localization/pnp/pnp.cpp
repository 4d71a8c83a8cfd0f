#include "localization/pnp/pnp.h"

#include <opencv2/calib3d.hpp>

#include "logger/logger.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Geometry {

PnP::PnP() : camera_matrix(cv::Mat::eye(3, 3, CV_32F)) {}

bool PnP::Initialize(std::shared_ptr<ICamCalibrationInterface> camera, const YAML::Node& config) {
  OMB_LOG_INFO("Initializing PnP");
  YAML::DecodeValue(use_extrinsic_guess, config, "use_extrinsic_guess");
  YAML::DecodeValue(iterations_count, config, "iterations_count");
  YAML::DecodeValue(reprojection_error, config, "reprojection_error");
  YAML::DecodeValue(confidence, config, "confidence");
  YAML::DecodeValue(flags, config, "flags");
  YAML::DecodeValue(use_ransac, config, "use_ransac");
  if (config["object_center_p_surface"].IsDefined()) {
    use_object_center = true;
    YAML::DecodeValue(object_center_p_surface, config, "object_center_p_surface");
  }
  surface_p_object_center = object_center_p_surface.inverse();
  calibration = std::move(camera);
  const Eigen::Matrix3f& k = calibration->GetIntrinsics();
  camera_matrix = cv::Mat(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) camera_matrix.at<float>(r, c) = k(r, c);
  return true;
}

std::optional<Pose> PnP::EstimatePose(const std::vector<Eigen::Vector3f>& object_points,
                                      const std::vector<Eigen::Vector2f>& image_points,
                                      const std::optional<Pose>& /*camera_r_object*/, std::vector<int>& inliers) {
  if (object_points.size() < 4) return std::nullopt;
  // Pairs are matched by index; a list without a partner for every point has no pose.
  if (object_points.size() != image_points.size()) return std::nullopt;

  std::vector<cv::Point3f> model;
  model.reserve(object_points.size());
  for (const Eigen::Vector3f& x : object_points) {
    if (use_object_center) {
      const Eigen::Vector4f centred = surface_p_object_center * x.homogeneous();
      model.emplace_back(centred.x(), centred.y(), centred.z());
    } else {
      model.emplace_back(x.x(), x.y(), x.z());
    }
  }

  cv::Mat rvec, tvec;
  try {
    std::vector<cv::Point2f> raw;
    raw.reserve(image_points.size());
    for (const Eigen::Vector2f& p : image_points) raw.emplace_back(p.x(), p.y());
    const Eigen::Matrix3f k = calibration->GetIntrinsics();
    const std::vector<cv::Point2f> undistorted = calibration->UndistortPoints(raw, k);

    bool solved = false;
    if (use_ransac) {
      solved = cv::solvePnPRansac(model, undistorted, camera_matrix, cv::Mat(), rvec, tvec, use_extrinsic_guess,
                                  iterations_count, reprojection_error, confidence, inliers, flags);
    } else {
      solved = cv::solvePnP(model, undistorted, camera_matrix, cv::Mat(), rvec, tvec, use_extrinsic_guess, flags);
      if (solved) {
        inliers.resize(undistorted.size());
        for (std::size_t i = 0; i < inliers.size(); ++i) inliers[i] = static_cast<int>(i);
      }
    }
    if (!solved) return std::nullopt;
  } catch (const cv::Exception& e) {
    OMB_LOG_ERROR("solvePnPRansac throwed an exception:{}", e.what());
    return std::nullopt;
  }

  cv::Mat rotation;
  cv::Rodrigues(rvec, rotation);
  rotation.convertTo(rotation, CV_32F);
  cv::Mat translation;
  tvec.convertTo(translation, CV_32F);
  Eigen::Matrix3f r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = rotation.at<float>(i, j);
  const Eigen::Vector3f t(translation.at<float>(0), translation.at<float>(1), translation.at<float>(2));
  Pose pose(t, r);
  if (use_object_center) pose = Pose(Eigen::Matrix4f(pose.GetMatrix() * surface_p_object_center));
  return pose;
}

}  // namespace Ombrivance::Geometry
