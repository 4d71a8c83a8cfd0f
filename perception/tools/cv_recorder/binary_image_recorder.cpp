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
  const std::filesystem::path full =
      Utils::FsPathOf((std::filesystem::path(config.base_path) / config.path_for_recorded_images).string());
  if (full.has_parent_path()) std::filesystem::create_directories(full.parent_path());
  file_.close();
  file_.clear();
  file_.open(full, std::ios::binary | std::ios::out | std::ios::trunc);
  failed_ = false;
  if (!file_.is_open()) {
    OMB_LOG_ERROR("Failed to open file {} for writing images", config.path_for_recorded_images);
    return false;
  }
  return true;
}

bool BinaryImageRecorder::WriteFrame(const cv::Mat& image) {
  if (failed_ || !file_.is_open()) return false;
  const cv::Mat block = image.isContinuous() ? image : image.clone();
  file_.write(reinterpret_cast<const char*>(block.data), static_cast<std::streamsize>(block.total() * block.elemSize()));
  file_.flush();
  if (!file_) {
    // A full or failing device: reported once, the frames after it are not written.
    failed_ = true;
    OMB_LOG_ERROR("Failed to write images to {}", config_.path_for_recorded_images);
    return false;
  }
  return true;
}

bool BinaryImageRecorder::Stop() {
  if (file_.is_open()) {
    OMB_LOG_INFO("Binary image recorder stopped.");
    file_.close();
  }
  return true;
}

}  // namespace Ombrivance::Tools
