// The evidence records the data collector keeps.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

namespace Ombrivance::DataCollection {

// The common evidence record.
struct CollectionData {
  std::int64_t timestamp = 0;  // system time, 100-ns ticks since 1970
  std::string collection_type;
};

enum class APFailureType : std::uint64_t { kInvalid = 0, kManualOn = 1, kManualOff = 2 };

// The evidence of one wrong vehicle verdict.
struct APDetectionFailureData {
  std::int64_t timestamp = 0;
  std::string collection_type = "ap_failure";
  cv::Mat image;  // shared with every copy of the record
  APFailureType failure_type = APFailureType::kInvalid;
};

using CollectionItem = std::variant<CollectionData, APDetectionFailureData>;

class DataHandlerInterface {
 public:
  virtual ~DataHandlerInterface() = default;
  virtual bool Initialize(const YAML::Node& config) = 0;
  virtual void ProcessData(const CollectionItem& item) = 0;
};

}  // namespace Ombrivance::DataCollection
