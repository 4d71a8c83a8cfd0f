// Reads arbitrary evidence folders: the bytes before the first NUL are "metadata.yaml", the rest
// "image.bin" (no NUL: no image file). A folder gives a value or none, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "data_collection/ap_detection_failure_handler.h"
#include "logger/logger.h"

namespace fs = std::filesystem;

namespace {

fs::path Scratch() {
  static fs::path base = fs::temp_directory_path() / ("load_encrypted_image_fuzz_" + std::to_string(::getpid()));
  return base;
}

void Write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Ombrivance::Logger::GetInstance().SetLevel(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = Scratch();
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t metadataSize = nul ? static_cast<std::size_t>(nul - data) : size;
  Write(folder / "metadata.yaml", data, metadataSize);
  if (nul) Write(folder / "image.bin", nul + 1, size - metadataSize - 1);
  const auto image = Ombrivance::DataCollection::APDetectionFailureHandler::LoadEncryptedImage(folder.string());
  // A value always carries the image's bytes.
  if (image && image->encrypted_data.empty()) __builtin_trap();
  fs::remove_all(folder);
  return 0;
}
