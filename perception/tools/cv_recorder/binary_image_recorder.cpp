#include "tools/cv_recorder/binary_image_recorder.h"

#include <filesystem>

#include "logger/logger.h"
#include "utils/file_utils/native_path.h"
#include "utils/yaml/yaml_utils.h"

namespace Ombrivance::Tools {

bool BinaryImageRecorder::Initialize(const YAML::Node& node) {
  Config config;
  try {
    if (!node.IsDefined() || !YAML::DecodeValue(config.path_for_recorded_images, node, "path_for_recorded_images") ||
        !YAML::DecodeValue(config.base_path, node, "base_path")) {
      throw YAML::Exception(YAML::Mark::null_mark(), "bad conversion");
    }
  } catch (const YAML::Exception& e) {
    YAML::Emitter out;
    out << node;
    OMB_LOG_ERROR("BinaryImageRecorder failed to parse config: {}\n{}", e.what(), out.c_str());
    return false;
  }
  config_ = config;
  const std::filesystem::path full = std::filesystem::path(config.base_path) / config.path_for_recorded_images;
  if (full.has_parent_path()) std::filesystem::create_directories(Utils::FsPathOf(full.parent_path().string()));
  file_.Close();
  failed_ = false;
  if (!file_.Open(full.string())) {
    OMB_LOG_ERROR("Failed to open file {} for writing images", config.path_for_recorded_images);
    return false;
  }
  return true;
}

bool BinaryImageRecorder::WriteFrame(const cv::Mat& image) {
  if (failed_ || !file_.IsOpen()) return false;
  const cv::Mat block = image.isContinuous() ? image : image.clone();
  if (!file_.Write(block.data, block.total() * block.elemSize())) {
    // A full or failing device: reported once, the frames after it are not written.
    failed_ = true;
    OMB_LOG_ERROR("Failed to write images to {}: {}", config_.path_for_recorded_images,
                  Utils::FileErrorText(file_.Error()));
    return false;
  }
  return true;
}

bool BinaryImageRecorder::Stop() {
  if (!file_.IsOpen()) return !failed_;
  OMB_LOG_INFO("Binary image recorder stopped.");
  if (!file_.Close() && !failed_) {
    failed_ = true;
    OMB_LOG_ERROR("Failed to write images to {}: {}", config_.path_for_recorded_images,
                  Utils::FileErrorText(file_.Error()));
  }
  return !failed_;
}

}  // namespace Ombrivance::Tools
