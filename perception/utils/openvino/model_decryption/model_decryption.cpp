#include "utils/openvino/model_decryption/model_decryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>

#include "logger/logger.h"
#include "utils/crypto/crypto_utils.h"
#include "utils/file_utils/file_writer.h"
#include "utils/file_utils/native_path.h"

namespace Ombrivance::Utils::ModelDecryption {
namespace {

constexpr std::size_t kBlock = 16;
// The cipher's length argument is a signed 32-bit int.
constexpr std::uint64_t kMaxFileBytes = static_cast<std::uint64_t>(std::numeric_limits<int>::max());

// Key and IV bytes are wiped when they go out of scope.
struct Secret {
  std::vector<std::uint8_t> bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Secret Decode(const std::string& hex, const char* what) {
  Secret s{HexToBytes(hex)};
  if (s.bytes.size() < kBlock) throw std::runtime_error(std::string(what) + " must decode to at least 16 bytes");
  return s;
}

// Both texts decoded, refused before the cipher sees them when too short.
struct Secrets {
  Secret key;
  Secret iv;
  Secrets(const std::string& key_hex, const std::string& iv_hex)
      : key(Decode(key_hex, "Model key")), iv(Decode(iv_hex, "Model IV")) {}
  void Transform(std::istream& in, std::vector<std::uint8_t>& out, bool encrypt) const {
    TransformStream(in, key.bytes, iv.bytes, out, encrypt);
  }
};

std::ifstream OpenIn(const std::string& path) { return std::ifstream(NativePathOf(path), std::ios::binary); }

// Writes the whole file through the library's writer: a full disk is reported, not ignored, and
// leaves no partial file.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!WriteFileAtomically(path, text)) throw std::runtime_error("Failed to write " + path);
}

}  // namespace

std::vector<std::uint8_t> HexToBytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("Not enough input in hex text");
  for (char c : hex) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) throw std::invalid_argument("Non-hex character in hex text");
  }
  return Utils::HexToBytes(hex);
}

std::vector<std::uint8_t> AesCbcTransform(const std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& key,
                                          const std::vector<std::uint8_t>& iv, bool encrypt) {
  if (key.size() < kBlock || iv.size() < kBlock) throw std::runtime_error("Key and IV need 16 bytes each");
  if (input.size() > kMaxFileBytes - 2 * kBlock) throw std::runtime_error("Input too large for the cipher");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("Failed to create cipher context");
  const int init = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data())
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  if (init != 1) throw std::runtime_error(encrypt ? "Failed to initialize encryption" : "Failed to initialize decryption");
  std::vector<std::uint8_t> out(input.size() + 2 * kBlock, 0);
  int n1 = 0, n2 = 0;
  const int inLen = static_cast<int>(input.size());
  bool ok = encrypt ? EVP_EncryptUpdate(ctx.get(), out.data(), &n1, input.data(), inLen) == 1
                    : EVP_DecryptUpdate(ctx.get(), out.data(), &n1, input.data(), inLen) == 1;
  if (ok) {
    ok = encrypt ? EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) == 1
                 : EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  }
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    throw std::runtime_error(encrypt ? "Encryption failed" : "Decryption failed");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

void TransformStream(std::istream& in, const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv,
                     std::vector<std::uint8_t>& out, bool encrypt) {
  const std::streampos start = in.tellg();
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  if (start < 0 || end < start) throw std::runtime_error("Failed to read model stream");
  if (static_cast<std::uint64_t>(end - start) > kMaxFileBytes) throw std::runtime_error("Model file exceeds 2147483647 bytes");
  in.seekg(start);
  std::vector<std::uint8_t> input(static_cast<std::size_t>(end - start));
  if (!input.empty() && !in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size())))
    throw std::runtime_error("Failed to read model stream");
  out = AesCbcTransform(input, key, iv, encrypt);
  if (encrypt) return;
  OPENSSL_cleanse(input.data(), input.size());
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> DecryptModel(const std::string& model_path,
                                                                             const std::string& weights_path,
                                                                             const std::string& key_hex,
                                                                             const std::string& iv_hex) {
  try {
    const Secrets secrets(key_hex, iv_hex);
    std::ifstream graph = OpenIn(model_path);
    std::ifstream weights = OpenIn(weights_path);
    if (graph.is_open() && weights.is_open()) {
      std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> out;
      secrets.Transform(graph, out.first, false);
      secrets.Transform(weights, out.second, false);
      return out;
    }
    OMB_LOG_CRITICAL("Failed to open model files: {} {}", model_path, weights_path);
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Error decrypting model: {}", e.what());
  }
  return {};
}

bool EncryptModel(const std::string& model_path, const std::string& weights_path, const std::string& key_hex,
                  const std::string& iv_hex) {
  try {
    const Secrets secrets(key_hex, iv_hex);
    std::ifstream graph = OpenIn(model_path);
    std::ifstream weights = OpenIn(weights_path);
    if (!graph.is_open() || !weights.is_open()) {
      OMB_LOG_CRITICAL("Failed to open input files: {} {}", model_path, weights_path);
      return false;
    }
    std::vector<std::uint8_t> graphOut, weightsOut;
    secrets.Transform(graph, graphOut, true);
    secrets.Transform(weights, weightsOut, true);
    WriteFile(model_path + ".enc", graphOut);
    WriteFile(weights_path + ".enc", weightsOut);
    return true;
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Error encrypting model: {}", e.what());
  }
  return false;
}

std::vector<std::uint8_t> DecryptOnnxModel(const std::string& model_path, const std::string& key_hex,
                                           const std::string& iv_hex) {
  try {
    const Secrets secrets(key_hex, iv_hex);
    std::ifstream in = OpenIn(model_path);
    if (in.is_open()) {
      std::vector<std::uint8_t> out;
      secrets.Transform(in, out, false);
      return out;
    }
    OMB_LOG_CRITICAL("Failed to open ONNX model file: {}", model_path);
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Error decrypting ONNX model: {}", e.what());
  }
  return {};
}

bool EncryptOnnxModel(const std::string& model_path, const std::string& key_hex, const std::string& iv_hex) {
  try {
    const Secrets secrets(key_hex, iv_hex);
    std::ifstream in = OpenIn(model_path);
    if (!in.is_open()) {
      OMB_LOG_CRITICAL("Failed to open input ONNX file: {}", model_path);
      return false;
    }
    std::vector<std::uint8_t> out;
    secrets.Transform(in, out, true);
    const std::string output = model_path + ".enc";
    WriteFile(output, out);
    OMB_LOG_INFO("Successfully encrypted ONNX model: {} -> {}", model_path, output);
    return true;
  } catch (const std::exception& e) {
    OMB_LOG_CRITICAL("Error encrypting ONNX model: {}", e.what());
  }
  return false;
}

}  // namespace Ombrivance::Utils::ModelDecryption

namespace Ombrivance::Dnn {

std::string GetModelIV() {
  // Read at every call, as the key is; an empty value counts as set.
  if (auto env = Utils::EnvironmentSecret("QUORVANE_MODEL_IV")) return *env;
  if (auto deployed = Utils::ReadDeploymentSecret(u"ModelIvMasked")) return *deployed;
  return Utils::BuiltInModelIV().value_or(std::string());
}

}  // namespace Ombrivance::Dnn
