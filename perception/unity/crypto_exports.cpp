#include <filesystem>
#include <system_error>

#include "logger/logger.h"
#include "quorvane/perception_utils.h"
#include "unity/guarded.h"
#include "utils/crypto/crypto_utils.h"
#include "utils/file_utils/native_path.h"

using namespace Ombrivance;

QV_PERCEPTION_API int sign_file(const char* path) {
  return Guarded("sign_file", 1, [&] {
    if (path == nullptr) return 1;
    std::error_code ec;
    if (!std::filesystem::exists(Utils::FsPathOf(path), ec) || ec) {
      OMB_LOG_ERROR("File does not exist: {}", path);
      return 1;
    }
    std::string key = Utils::GetModelKey();
    if (key.empty()) {
      OMB_LOG_ERROR("Failed to retrieve encryption key");
      return 1;
    }
    if (!Utils::SignFile(path, key)) {
      OMB_LOG_ERROR("Failed to sign file");
      return 1;
    }
    return 0;
  });
}

QV_PERCEPTION_API int verify_file_signature(const char* path, const char* signature) {
  return Guarded("verify_file_signature", 1, [&] {
    if (path == nullptr || signature == nullptr) {
      OMB_LOG_ERROR("File path or signature is nullptr");
      return 1;
    }
    // An empty key would verify signatures anyone can compute.
    std::string key = Utils::GetModelKey();
    if (key.empty()) {
      OMB_LOG_ERROR("Failed to retrieve encryption key");
      return 1;
    }
    auto match = Utils::VerifyFileSignature(path, signature, key);
    if (!match) {
      OMB_LOG_ERROR("Failed to verify file signature");
      return 1;
    }
    return *match ? 0 : 1;
  });
}
