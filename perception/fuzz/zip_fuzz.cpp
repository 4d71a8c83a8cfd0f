// Unzips arbitrary archives into a scratch folder: no entry may land outside it, and no input may
// crash the reader. Entry names are also checked on their own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "logger/logger.h"
#include "utils/file_utils/file_utils.h"

namespace fs = std::filesystem;

namespace {

fs::path Scratch() {
  static fs::path base = fs::temp_directory_path() / ("zip_fuzz_" + std::to_string(::getpid()));
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Ombrivance::Logger::GetInstance().SetLevel(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fs::path base = Scratch();
  fs::path target = base / "root" / "target";
  fs::create_directories(target);
  fs::path archive = base / "in.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    Ombrivance::Utils::UnzipToFolder(archive.string(), target.string());
  } catch (const std::exception&) {
  }
  // Anything written must be inside the target folder.
  for (const auto& e : fs::directory_iterator(base / "root"))
    if (e.path().filename() != "target") __builtin_trap();
  for (const auto& e : fs::directory_iterator(base))
    if (e.path().filename() != "root" && e.path().filename() != "in.zip") __builtin_trap();

  std::string name(reinterpret_cast<const char*>(data), size);
  if (auto p = Ombrivance::Utils::ResolveZipEntryPath(fs::canonical(target), name)) {
    auto rel = p->lexically_relative(fs::canonical(target));
    if (rel.empty() || *rel.begin() == "..") __builtin_trap();
  }
  fs::remove_all(base);
  return 0;
}
