#include "tools/cv_recorder/sensor_csv_recorder.h"

namespace Ombrivance::Tools {

std::string_view CameraImageFormatName(Sensors::CameraImageFormat format) {
  switch (static_cast<std::int32_t>(format)) {
    case -1: return "kUnknown";
    case 0: return "kGrayScale";
    case 16: return "kRGB";
    default: return "";
  }
}

bool ReadCsvFileConfig(const YAML::Node& config, std::size_t columns, CsvFileConfig& out) {
  try {
    std::string csvPath;
    if (!YAML::DecodeValue(csvPath, config, "csv_path")) {
      OMB_LOG_CRITICAL("Didn't supply csv path");
      return false;
    }
    std::vector<std::string> header;
    if (!YAML::DecodeValue(header, config, "header")) {
      OMB_LOG_CRITICAL("Didn't supply header");
      return false;
    }
    std::string basePath;
    std::string path;
    if (YAML::DecodeValue(basePath, config, "base_path")) {
      path = basePath + "/" + csvPath;
    } else {
      OMB_LOG_ERROR("Didn't supply base path, settings csv path to {}", csvPath);
      path = csvPath;
    }
    Sensors::SensorLocation location = out.location;
    YAML::DecodeValue(location, config, "sensor_location");
    // Every row would be refused later, on the feeding thread; refuse the set-up instead.
    if (header.size() != columns) {
      OMB_LOG_ERROR("Header of {} has {} names, the rows have {} values", path, header.size(), columns);
      return false;
    }
    out.path = std::move(path);
    out.header = std::move(header);
    out.location = location;
    return true;
  } catch (const YAML::Exception& e) {
    OMB_LOG_ERROR("Failed to read csv recorder config: {}", e.what());
    return false;
  }
}

}  // namespace Ombrivance::Tools
