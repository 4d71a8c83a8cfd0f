// Encrypted model files: AES-128-CBC (PKCS #7) of the whole plain file, no header. The key and
// IV are hex texts; the cipher uses the first 16 bytes of each.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace Ombrivance::Utils::ModelDecryption {

// Graph and weights bytes; both empty on any failure (logged).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> DecryptModel(const std::string& model_path,
                                                                             const std::string& weights_path,
                                                                             const std::string& key_hex,
                                                                             const std::string& iv_hex);
// Writes "<path>.enc" for both files.
bool EncryptModel(const std::string& model_path, const std::string& weights_path, const std::string& key_hex,
                  const std::string& iv_hex);
std::vector<std::uint8_t> DecryptOnnxModel(const std::string& model_path, const std::string& key_hex,
                                           const std::string& iv_hex);
bool EncryptOnnxModel(const std::string& model_path, const std::string& key_hex, const std::string& iv_hex);

// Throws std::runtime_error.
std::vector<std::uint8_t> AesCbcTransform(const std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& key,
                                          const std::vector<std::uint8_t>& iv, bool encrypt);
void TransformStream(std::istream& in, const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv,
                     std::vector<std::uint8_t>& out, bool encrypt);
// Throws std::invalid_argument for an odd length or a character outside 0-9, A-F, a-f.
std::vector<std::uint8_t> HexToBytes(const std::string& hex);

}  // namespace Ombrivance::Utils::ModelDecryption

namespace Ombrivance::Dnn {
// QUORVANE_MODEL_IV when set (even empty), else the deployment value "ModelIvMasked", else the IV
// the build embeds; empty when none of them exists.
std::string GetModelIV();
}  // namespace Ombrivance::Dnn
