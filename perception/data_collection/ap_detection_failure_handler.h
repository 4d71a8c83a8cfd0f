// Turns each reported wrong vehicle verdict into one evidence archive: the frame anonymized, PNG
// encoded and encrypted under a fresh AES key wrapped with an RSA public key, zipped with its
// metadata and signed (HMAC-SHA256 under the model key) in the archive's name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "data_collection/collection_data.h"
#include "dnn_framework/anonymizer/anonymizer.h"
#include "utils/crypto/crypto_utils.h"

namespace Ombrivance::DataCollection {

class APDetectionFailureHandler : public DataHandlerInterface {
 public:
  APDetectionFailureHandler() = default;
  ~APDetectionFailureHandler() override = default;

  bool Initialize(const YAML::Node& config) override;
  // On the data collection worker; reports its failures and lets nothing escape.
  void ProcessData(const CollectionItem& item) override;
  void SaveFailureData(const APDetectionFailureData& data, const Utils::EncryptedImage& image);

  // The encrypted image and its key of an unzipped evidence folder, as stored.
  static std::optional<Utils::EncryptedImage> LoadEncryptedImage(const std::string& folder);

  // "%Y-%m-%d_%H-%M-%S" in local time of 100-ns ticks since 1970.
  static std::string FormatStamp(std::int64_t ticks);
  static const char* FailureTypeName(APFailureType type);

  const std::string& OutputPath() const { return output_path_; }
  const std::string& PublicKeyPath() const { return public_key_path_; }

 private:
  std::string output_path_;
  std::string public_key_path_;
  std::unique_ptr<Algorithms::Anonymizer> anonymizer_;
  std::string public_key_;
};

}  // namespace Ombrivance::DataCollection
