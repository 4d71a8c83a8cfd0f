// Hex text, random keys, RSA text encryption, hybrid image encryption (AES-256-CBC under an
// RSA-encrypted key), SHA-256, HMAC-SHA256 file signatures and the model key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Ombrivance::Utils {

struct EncryptedImage {
  std::vector<std::uint8_t> encrypted_data;  // AES-256-CBC (PKCS #7) of the PNG file bytes
  std::string encrypted_key;                 // hex RSA ciphertext of the AES key's hex text
  std::string iv;                            // hex of the 16-byte IV
};

std::string BytesToHex(const std::uint8_t* data, std::size_t size);
inline std::string BytesToHex(const std::vector<std::uint8_t>& bytes) { return BytesToHex(bytes.data(), bytes.size()); }
std::vector<std::uint8_t> HexToBytes(const std::string& hex);

std::optional<std::string> GenerateRandomKey();

std::optional<std::string> EncryptString(const std::string& plaintext, const std::string& public_key_pem);
std::optional<std::string> DecryptString(const std::string& ciphertext_hex, const std::string& private_key_pem);

std::optional<EncryptedImage> EncryptImage(const cv::Mat& image, const std::string& public_key_pem);
std::optional<cv::Mat> DecryptImage(const EncryptedImage& encrypted, const std::string& private_key_pem);

std::optional<std::string> CalculateHash(const std::vector<std::uint8_t>& data);
std::optional<std::string> CalculateFileHash(const std::string& path);
std::optional<std::string> HMAC_SHA256(const std::vector<std::uint8_t>& message, const std::string& key);
std::optional<std::string> SignFile(const std::string& path, const std::string& key);
std::optional<bool> VerifyFileSignature(const std::string& path, const std::string& signature, const std::string& key);

// The model key text: QUORVANE_MODEL_KEY when set (even empty), else the deployment setting, else
// the key the build embeds; empty when none of them exists.
std::string GetModelKey();
// The key or IV the build embeds (from QUORVANE_MODEL_SECRETS_FILE), as 64 hex characters; nothing
// when the build embeds none.
std::optional<std::string> BuiltInModelKey();
std::optional<std::string> BuiltInModelIV();
// A secret environment variable's text; nothing when it does not exist (an empty value exists).
std::optional<std::string> EnvironmentSecret(const char* name);
// A deployment secret in its masked form (HKLM "SOFTWARE\Quorvane\Virelith", REG_BINARY of 32
// bytes, value "ModelKeyMasked" or "ModelIvMasked"), rendered as 64 hex characters.
std::optional<std::string> ReadDeploymentSecret(const char16_t* value_name);
std::string BuildDefaultModelSecret(const std::array<std::uint8_t, 32>& masked);

}  // namespace Ombrivance::Utils
