#include "data_collection/ap_detection_failure_handler.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/rand.h>

#include "logger/logger.h"
#include "quorvane/perception.h"
#include "utils/file_utils/file_utils.h"
#include "utils/file_utils/file_writer.h"
#include "utils/file_utils/native_path.h"
#include "utils/process_utils/process_wrapper.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/knownfolders.h"
#include "w32/strings.h"
#include "w32/sync.h"

namespace fs = std::filesystem;

namespace Ombrivance::DataCollection {

namespace {

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

std::string TempFolder() {
  char16_t buffer[1024] = {};
  const w32::DWORD n = w32::GetTempPathW(1024, buffer);
  if (n == 0 || n >= 1024) throw std::runtime_error("GetTempPathW failed");
  return w32::ToUtf8(std::u16string(buffer, n));
}

std::string RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return Utils::BytesToHex(random);
}

// The temporary zip under a name nobody can have prepared: created exclusively, never opened
// through whatever already lies at a guessable name.
std::string CreateTemporaryZip(const std::string& stamp) {
  const std::string folder = TempFolder();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = Join(folder, stamp + "." + RandomHex(8) + ".tempzip");
    w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_WRITE, 0, nullptr, w32::CREATE_NEW,
                                     w32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != w32::INVALID_HANDLE_VALUE) {
      w32::CloseHandle(h);
      return path;
    }
    const w32::DWORD error = w32::GetLastError();
    if (error != w32::ERROR_FILE_EXISTS && error != w32::ERROR_ALREADY_EXISTS) {
      throw std::runtime_error("Failed to create temporary zip file: " + Utils::ErrorText(error));
    }
  }
  throw std::runtime_error("Failed to create temporary zip file: no free name");
}

void DeleteTemporaryZip(const std::string& path) {
  if (w32::DeleteFileA(path.c_str())) return;
  const w32::DWORD error = w32::GetLastError();
  if (error == w32::ERROR_FILE_NOT_FOUND) return;
  throw std::runtime_error("Failed to delete zip file " + path + ": " + Utils::ErrorText(error));
}

}  // namespace

const char* APDetectionFailureHandler::FailureTypeName(APFailureType type) {
  switch (type) {
    case APFailureType::kInvalid: return "kInvalid";
    case APFailureType::kManualOn: return "kManualOn";
    case APFailureType::kManualOff: return "kManualOff";
  }
  return "";
}

std::string APDetectionFailureHandler::FormatStamp(std::int64_t ticks) {
  const std::int64_t seconds = ticks / 10'000'000;
  const w32::system_clock::time_point whole{std::chrono::seconds(seconds)};
  const auto local = w32::LocalTime(w32::ToFileTime(whole));
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local.tm);
  return text;
}

bool APDetectionFailureHandler::Initialize(const YAML::Node& config) {
  try {
    if (config["output_path"].IsDefined()) output_path_ = config["output_path"].as<std::string>();
    if (config["public_key_path"].IsDefined()) public_key_path_ = config["public_key_path"].as<std::string>();
    anonymizer_ = std::make_unique<Algorithms::Anonymizer>();
    if (!anonymizer_->Initialize(config["anonymizer"])) {
      OMB_LOG_ERROR("Failed to initialize anonymizer");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("APFailureHandler: Failed to initialize: {}", e.what());
  }
  return false;
}

void APDetectionFailureHandler::ProcessData(const CollectionItem& item) {
  try {
    if (public_key_.empty()) {
      fs::create_directories(Utils::FsPathOf(output_path_));
      const auto key = Utils::ReadTextFromFile(public_key_path_);
      // Without the key nothing is collected: evidence is never written in the clear.
      if (!key || key->empty()) {
        OMB_LOG_CRITICAL("APFailureHandler: Failed to read public key from {}", public_key_path_);
        return;
      }
      public_key_ = *key;
    }
    const auto* record = std::get_if<APDetectionFailureData>(&item);
    if (record == nullptr) {
      OMB_LOG_WARN("APFailureHandler received data of wrong type");
      return;
    }
    if (!anonymizer_) throw std::runtime_error("Anonymizer not initialized");
    const cv::Mat anonymized = anonymizer_->Anonymize(record->image);
    auto encrypted = Utils::EncryptImage(anonymized, public_key_);
    if (!encrypted) throw std::runtime_error("Failed to encrypt image");
    SaveFailureData(*record, *encrypted);
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Failed to process AP failure data: {}", e.what());
  }
}

void APDetectionFailureHandler::SaveFailureData(const APDetectionFailureData& data, const Utils::EncryptedImage& image) {
  const std::string stamp = FormatStamp(data.timestamp);
  YAML::Emitter metadata;
  metadata << YAML::BeginMap;
  metadata << YAML::Key << "timestamp" << YAML::Value << stamp;
  metadata << YAML::Key << "encrypted_key" << YAML::Value << image.encrypted_key;
  metadata << YAML::Key << "iv" << YAML::Value << image.iv;
  metadata << YAML::Key << "version" << YAML::Value << std::string(get_version());
  metadata << YAML::Key << "failure_type" << YAML::Value << std::string(FailureTypeName(data.failure_type));
  metadata << YAML::EndMap;

  const std::string folder = Join(output_path_, stamp);
  fs::create_directories(Utils::FsPathOf(folder));
  OMB_LOG_INFO("Saving AP failure data to {}", folder);
  // An evidence folder with a file that did not reach the disk is not zipped and sent.
  const std::string metadataPath = Join(folder, "metadata.yaml");
  if (const auto written = Utils::WriteFileAtomically(metadataPath, metadata.c_str()); !written) {
    OMB_LOG_ERROR("Failed to write file {}: {}", metadataPath, Utils::FileErrorText(written.error));
    return;
  }
  const std::string imagePath = Join(folder, "image.bin");
  const std::string_view imageBytes(reinterpret_cast<const char*>(image.encrypted_data.data()),
                                    image.encrypted_data.size());
  if (const auto written = Utils::WriteFileAtomically(imagePath, imageBytes); !written) {
    OMB_LOG_ERROR("Failed to write file {}: {}", imagePath, Utils::FileErrorText(written.error));
    return;
  }

  const std::string zip = CreateTemporaryZip(stamp);
  if (!Utils::ZipFolder(folder, zip)) {
    OMB_LOG_ERROR("Failed to zip folder: {}", folder);
    DeleteTemporaryZip(zip);
    return;
  }
  const std::string key = Utils::GetModelKey();
  const auto signature = key.empty() ? std::nullopt : Utils::SignFile(zip, key);
  if (!signature) {
    OMB_LOG_ERROR("Failed to sign zip file");
    DeleteTemporaryZip(zip);
    return;
  }
  const std::string final_path = folder + "_sig_" + *signature + ".zip";
  if (!w32::MoveFileExA(zip.c_str(), final_path.c_str(), w32::MOVEFILE_REPLACE_EXISTING | w32::MOVEFILE_COPY_ALLOWED)) {
    OMB_LOG_ERROR("Failed to move zip file to final location: {}", Utils::ErrorText(w32::GetLastError()));
    DeleteTemporaryZip(zip);
    return;
  }
  std::error_code ec;
  fs::remove_all(Utils::FsPathOf(folder), ec);
  if (ec) OMB_LOG_ERROR("Failed to remove folder: {}", ec.message());
}

std::optional<Utils::EncryptedImage> APDetectionFailureHandler::LoadEncryptedImage(const std::string& folder) {
  try {
    const std::string path = Join(folder, "metadata.yaml");
    const auto text = Utils::ReadTextFromFile(path);
    if (!text) throw std::runtime_error("Failed to read " + path);
    const YAML::Node metadata = YAML::Load(*text);
    YAML::Emitter again;
    again << metadata;
    OMB_LOG_INFO("Path: {}\nYAML:\n{}\n", path, again.c_str());
    Utils::EncryptedImage out;
    out.encrypted_key = metadata["encrypted_key"].as<std::string>();
    out.iv = metadata["iv"].as<std::string>();
    const auto bytes = Utils::ReadBinaryFromFile(Join(folder, "image.bin"));
    if (!bytes || bytes->empty()) throw std::runtime_error("Failed to read image.bin");
    out.encrypted_data = *bytes;
    return out;
  } catch (const std::exception& e) {
    OMB_LOG_ERROR("Failed to load encrypted image: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace Ombrivance::DataCollection
