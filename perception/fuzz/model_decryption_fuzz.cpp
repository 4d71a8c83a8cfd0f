// Feeds arbitrary file bytes and key and IV texts to the ONNX model decryption: every input ends
// in the error path (empty result) or a byte vector, never in a read outside a buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "logger/logger.h"
#include "utils/openvino/model_decryption/model_decryption.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Ombrivance::Logger::GetInstance().SetLevel(spdlog::level::off);
  g_path = "/tmp/model_decryption_fuzz_" + std::to_string(::getpid()) + ".enc";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: key length byte, IV length byte, key text, IV text, then the file bytes.
  if (size < 2) return 0;
  const std::size_t keyLen = std::min<std::size_t>(data[0], size - 2);
  const std::size_t ivLen = std::min<std::size_t>(data[1], size - 2 - keyLen);
  const std::string key(reinterpret_cast<const char*>(data + 2), keyLen);
  const std::string iv(reinterpret_cast<const char*>(data + 2 + keyLen), ivLen);
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 2 + keyLen + ivLen, 1, size - 2 - keyLen - ivLen, f);
  std::fclose(f);
  const auto plain = Ombrivance::Utils::ModelDecryption::DecryptOnnxModel("Z:" + g_path, key, iv);
  if (!plain.empty() && plain.size() > size) __builtin_trap();  // never longer than the ciphertext
  return 0;
}
