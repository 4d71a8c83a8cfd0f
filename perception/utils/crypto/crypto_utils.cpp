#include "utils/crypto/crypto_utils.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "logger/logger.h"
#include "utils/file_utils/file_utils.h"

namespace Ombrivance::Utils {

namespace {

// Unmasks the deployment secrets; not a secret itself.
constexpr std::uint8_t kSecretMask = 0xA5;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Wipes key material when it leaves scope.
template <std::size_t N>
struct SecretBytes {
  std::array<unsigned char, N> bytes{};
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::string BytesToHex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

std::vector<std::uint8_t> HexToBytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  if (hex.empty() || hex.size() % 2 != 0) return out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Each pair as the C library's base-16 conversion reads it; the low eight bits are kept.
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    out.push_back(static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF));
  }
  return out;
}

std::optional<std::string> GenerateRandomKey() {
  SecretBytes<16> key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return std::nullopt;
  return BytesToHex(key.bytes.data(), key.bytes.size());
}

std::optional<std::string> EncryptString(const std::string& plaintext, const std::string& public_key_pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) {
    OMB_LOG_CRITICAL("Failed to create BIO");
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  bio.reset();
  if (!key) {
    OMB_LOG_CRITICAL("Failed to load public key");
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx) {
    OMB_LOG_CRITICAL("Failed to create context");
    return std::nullopt;
  }
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
    OMB_LOG_CRITICAL("Failed to initialize encryption");
    return std::nullopt;
  }
  int size = EVP_PKEY_get_size(key.get());
  std::vector<std::uint8_t> out(size > 0 ? static_cast<std::size_t>(size) : 0);
  std::size_t out_len = out.size();
  if (size <= 0 || EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len,
                                    reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()) <= 0) {
    OMB_LOG_CRITICAL("Failed to encrypt text");
    return std::nullopt;
  }
  out.resize(out_len);
  return BytesToHex(out);
}

std::optional<std::string> DecryptString(const std::string& ciphertext_hex, const std::string& private_key_pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) {
    OMB_LOG_CRITICAL("Failed to create BIO");
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  bio.reset();
  if (!key) {
    OMB_LOG_CRITICAL("Failed to load private key");
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx) {
    OMB_LOG_CRITICAL("Failed to create context");
    return std::nullopt;
  }
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) {
    OMB_LOG_CRITICAL("Failed to initialize decryption");
    return std::nullopt;
  }
  std::vector<std::uint8_t> in = HexToBytes(ciphertext_hex);
  std::size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) <= 0) return std::nullopt;
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in.data(), in.size()) <= 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<EncryptedImage> EncryptImage(const cv::Mat& image, const std::string& public_key_pem) {
  std::vector<std::uint8_t> png;
  bool encoded = false;
  try {
    encoded = !image.empty() && cv::imencode(".png", image, png);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) {
    OMB_LOG_CRITICAL("Failed to encode image");
    return std::nullopt;
  }
  SecretBytes<32> key;
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(key.bytes.data(), 32) != 1 || RAND_bytes(iv.data(), 16) != 1) {
    OMB_LOG_CRITICAL("Failed to generate random bytes");
    return std::nullopt;
  }
  std::string key_hex = BytesToHex(key.bytes.data(), key.bytes.size());
  auto encrypted_key = EncryptString(key_hex, public_key_pem);
  OPENSSL_cleanse(key_hex.data(), key_hex.size());
  if (!encrypted_key) {
    OMB_LOG_CRITICAL("Failed to encrypt AES key");
    return std::nullopt;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    OMB_LOG_CRITICAL("Failed to create cipher context");
    return std::nullopt;
  }
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), iv.data()) != 1) {
    OMB_LOG_CRITICAL("Failed to initialize encryption");
    return std::nullopt;
  }
  EncryptedImage out;
  out.encrypted_data.resize(png.size() + 32);
  int len1 = 0, len2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.encrypted_data.data(), &len1, png.data(), static_cast<int>(png.size())) != 1) {
    OMB_LOG_CRITICAL("Failed to encrypt data");
    return std::nullopt;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.encrypted_data.data() + len1, &len2) != 1) {
    OMB_LOG_CRITICAL("Failed to finalize encryption");
    return std::nullopt;
  }
  out.encrypted_data.resize(static_cast<std::size_t>(len1 + len2));
  out.encrypted_key = std::move(*encrypted_key);
  out.iv = BytesToHex(iv.data(), iv.size());
  return out;
}

std::optional<cv::Mat> DecryptImage(const EncryptedImage& encrypted, const std::string& private_key_pem) {
  auto key_hex = DecryptString(encrypted.encrypted_key, private_key_pem);
  std::vector<std::uint8_t> key = key_hex ? HexToBytes(*key_hex) : std::vector<std::uint8_t>{};
  if (key_hex) OPENSSL_cleanse(key_hex->data(), key_hex->size());
  auto wipe = [&key] { OPENSSL_cleanse(key.data(), key.size()); };
  // AES-256 reads exactly 32 key bytes and 16 IV bytes; anything else is refused.
  if (key.size() != 32) {
    wipe();
    OMB_LOG_CRITICAL("Failed to decrypt AES key");
    return std::nullopt;
  }
  std::vector<std::uint8_t> iv = HexToBytes(encrypted.iv);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    wipe();
    OMB_LOG_CRITICAL("Failed to create cipher context");
    return std::nullopt;
  }
  if (iv.size() != 16 || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    wipe();
    OMB_LOG_CRITICAL("Failed to initialize decryption");
    return std::nullopt;
  }
  wipe();
  std::vector<std::uint8_t> png(encrypted.encrypted_data.size() + 32);
  int len1 = 0, len2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), png.data(), &len1, encrypted.encrypted_data.data(),
                        static_cast<int>(encrypted.encrypted_data.size())) != 1) {
    OMB_LOG_CRITICAL("Failed to decrypt data");
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(ctx.get(), png.data() + len1, &len2) != 1) {
    OMB_LOG_CRITICAL("Failed to finalize decryption");
    return std::nullopt;
  }
  png.resize(static_cast<std::size_t>(len1 + len2));
  cv::Mat image;
  try {
    image = cv::imdecode(png, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    image.release();
  }
  if (image.empty()) {
    OMB_LOG_CRITICAL("Failed to decode image");
    return std::nullopt;
  }
  return image;
}

std::optional<std::string> CalculateHash(const std::vector<std::uint8_t>& data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) {
    OMB_LOG_CRITICAL("Failed to create hash context");
    return std::nullopt;
  }
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    OMB_LOG_CRITICAL("Failed to initialize hash context");
    return std::nullopt;
  }
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) {
    OMB_LOG_CRITICAL("Failed to update hash");
    return std::nullopt;
  }
  unsigned char digest[64];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    OMB_LOG_CRITICAL("Failed to finalize hash");
    return std::nullopt;
  }
  return BytesToHex(digest, len);
}

std::optional<std::string> CalculateFileHash(const std::string& path) {
  auto bytes = ReadBinaryFromFile(path);
  if (!bytes) {
    OMB_LOG_CRITICAL("Failed to read file contents");
    return std::nullopt;
  }
  return CalculateHash(*bytes);
}

std::optional<std::string> HMAC_SHA256(const std::vector<std::uint8_t>& message, const std::string& key) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) {
    OMB_LOG_CRITICAL("Failed to fetch HMAC");
    return std::nullopt;
  }
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) {
    OMB_LOG_CRITICAL("Failed to create MAC context");
    return std::nullopt;
  }
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;
  const unsigned char* key_bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1) {
    OMB_LOG_CRITICAL("Failed to initialize MAC");
    return std::nullopt;
  }
  if (EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1) {
    OMB_LOG_CRITICAL("Failed to update MAC");
    return std::nullopt;
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), nullptr, &len, 0) != 1) {
    OMB_LOG_CRITICAL("Failed to get MAC length");
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(len);
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    OMB_LOG_CRITICAL("Failed to finalize MAC");
    return std::nullopt;
  }
  out.resize(len);
  return BytesToHex(out);
}

std::optional<std::string> SignFile(const std::string& path, const std::string& key) {
  auto bytes = ReadBinaryFromFile(path);
  if (!bytes) {
    OMB_LOG_CRITICAL("Failed to read file contents");
    return std::nullopt;
  }
  return HMAC_SHA256(*bytes, key);
}

std::optional<bool> VerifyFileSignature(const std::string& path, const std::string& signature, const std::string& key) {
  auto computed = SignFile(path, key);
  if (!computed) {
    OMB_LOG_CRITICAL("Failed to sign file: {}", path);
    return std::nullopt;
  }
  // Same length and same bytes, compared in constant time.
  return computed->size() == signature.size() && CRYPTO_memcmp(computed->data(), signature.data(), signature.size()) == 0;
}

std::string BuildDefaultModelSecret(const std::array<std::uint8_t, 32>& masked) {
  std::array<std::uint8_t, 32> plain{};
  for (std::size_t i = 0; i < masked.size(); ++i) plain[i] = static_cast<std::uint8_t>(masked[i] ^ kSecretMask);
  std::string out = BytesToHex(plain.data(), plain.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

}  // namespace Ombrivance::Utils
