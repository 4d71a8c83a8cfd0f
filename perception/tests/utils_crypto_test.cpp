#include <gtest/gtest.h>

#include "rsa_test_keys.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <sstream>

#include "logger/logger.h"
#include "quorvane/perception_utils.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "utils/crypto/crypto_utils.h"
#include "w32/ctl/registry.h"

using namespace Ombrivance::Utils;
using perception_test::TestKeys;
namespace fs = std::filesystem;

namespace {


class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QUORVANE_MODEL_KEY");
    had_key_ = old != nullptr;
    if (old) old_key_ = old;
    setenv("QUORVANE_MODEL_KEY", "key", 1);
  }
  void TearDown() override {
    if (had_key_)
      setenv("QUORVANE_MODEL_KEY", old_key_.c_str(), 1);
    else
      unsetenv("QUORVANE_MODEL_KEY");
  }
  std::string Put(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes).string(); }

  testsupport::ScopedSimRoot sim_root_;
  testsupport::TempDir dir_{"util_crypto"};
  bool had_key_ = false;
  std::string old_key_;
  testsupport::PerceptionLogCapture log_;
};

constexpr const char* kFox = "The quick brown fox jumps over the lazy dog";
constexpr const char* kFoxMac = "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";

}  // namespace

TEST(CryptoHex, Conversions) {
  std::vector<std::uint8_t> b{0x00, 0x0F, 0xAB};
  EXPECT_EQ(BytesToHex(b), "000fab");
  EXPECT_EQ(BytesToHex(nullptr, 0), "");
  EXPECT_EQ(HexToBytes("0FaB"), (std::vector<std::uint8_t>{0x0F, 0xAB}));
  EXPECT_TRUE(HexToBytes("abc").empty());
  EXPECT_TRUE(HexToBytes("").empty());
  EXPECT_EQ(HexToBytes("zz"), (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(HexToBytes("f-"), (std::vector<std::uint8_t>{0x0F}));
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(HexToBytes(BytesToHex(all)), all);
}

TEST(CryptoRandom, KeysAreFreshHex) {
  auto a = GenerateRandomKey(), b = GenerateRandomKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CryptoDigest, KnownValues) {
  std::string fox = kFox;
  std::vector<std::uint8_t> msg(fox.begin(), fox.end());
  EXPECT_EQ(CalculateHash(msg).value(), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(CalculateHash({}).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HMAC_SHA256(msg, "key").value(), kFoxMac);
  // The key text is used as it is, not decoded from hex.
  EXPECT_NE(HMAC_SHA256(msg, "6b6579").value(), kFoxMac);
}

TEST_F(CryptoTest, SignAndVerifyFiles) {
  std::string fox = Put("fox.txt", kFox);
  EXPECT_EQ(SignFile(fox, "key").value(), kFoxMac);
  EXPECT_EQ(CalculateFileHash(fox).value(), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(sign_file(fox.c_str()), 0);
  EXPECT_EQ(verify_file_signature(fox.c_str(), kFoxMac), 0);
  std::string upper = kFoxMac;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verify_file_signature(fox.c_str(), upper.c_str()), 1);
  EXPECT_EQ(verify_file_signature(fox.c_str(), std::string(kFoxMac).substr(0, 63).c_str()), 1);
  EXPECT_FALSE(VerifyFileSignature(fox, upper, "key").value());

  std::string changed = Put("fox2.txt", std::string(kFox) + ".");
  EXPECT_NE(SignFile(changed, "key").value(), kFoxMac);
  EXPECT_NE(SignFile(fox, "key2").value(), kFoxMac);
  EXPECT_EQ(SignFile(fox, "key").value(), SignFile(fox, "key").value());
}

TEST_F(CryptoTest, SignatureFailures) {
  std::string missing = (dir_ / "missing.txt").string();
  EXPECT_EQ(sign_file(missing.c_str()), 1);
  EXPECT_TRUE(log_.containsSubstring("[error] File does not exist: " + missing));
  EXPECT_EQ(sign_file(nullptr), 1);
  EXPECT_EQ(verify_file_signature(nullptr, kFoxMac), 1);
  EXPECT_TRUE(log_.containsSubstring("[error] File path or signature is nullptr"));

  std::string empty = Put("empty.txt", "");
  EXPECT_EQ(sign_file(empty.c_str()), 1);
  EXPECT_TRUE(log_.containsSubstring("[critical] File is empty"));
  EXPECT_TRUE(log_.containsSubstring("[critical] Failed to read file contents"));
  EXPECT_TRUE(log_.containsSubstring("[error] Failed to sign file"));
  EXPECT_EQ(verify_file_signature(empty.c_str(), kFoxMac), 1);
  EXPECT_TRUE(log_.containsSubstring("[critical] Failed to sign file: " + empty));
  EXPECT_TRUE(log_.containsSubstring("[error] Failed to verify file signature"));

  // An empty key is refused by both exports.
  std::string fox = Put("fox.txt", kFox);
  setenv("QUORVANE_MODEL_KEY", "", 1);
  EXPECT_EQ(GetModelKey(), "");
  EXPECT_EQ(sign_file(fox.c_str()), 1);
  EXPECT_TRUE(log_.containsSubstring("[error] Failed to retrieve encryption key"));
  std::string empty_key_mac = SignFile(fox, "").value();
  EXPECT_EQ(verify_file_signature(fox.c_str(), empty_key_mac.c_str()), 1);
  // The key is never written to the log.
  setenv("QUORVANE_MODEL_KEY", "s3cr3t-key-text", 1);
  EXPECT_EQ(sign_file(fox.c_str()), 0);
  EXPECT_EQ(verify_file_signature(fox.c_str(), "00"), 1);
  EXPECT_EQ(log_.dump().find("s3cr3t"), std::string::npos);
}

TEST_F(CryptoTest, ModelKeyFromEnvironment) {
  setenv("QUORVANE_MODEL_KEY", "abc", 1);
  EXPECT_EQ(GetModelKey(), "abc");
  setenv("QUORVANE_MODEL_KEY", "def", 1);
  EXPECT_EQ(GetModelKey(), "def");
  std::array<std::uint8_t, 32> masked{};
  std::string secret = BuildDefaultModelSecret(masked);
  EXPECT_EQ(secret.size(), 64u);
  // The same mask undoes itself: masking the unmasked bytes gives zeros back.
  std::array<std::uint8_t, 32> again{};
  auto bytes = HexToBytes(secret);
  std::copy(bytes.begin(), bytes.end(), again.begin());
  EXPECT_EQ(BuildDefaultModelSecret(again), std::string(64, '0'));
}

TEST_F(CryptoTest, ModelKeyFromDeploymentSetting) {
  std::string fox = Put("fox.txt", kFox);
  unsetenv("QUORVANE_MODEL_KEY");
  // Neither variable nor setting: the key the build embeds, of which a build without
  // QUORVANE_MODEL_SECRETS_FILE has none: no key, and signing refuses.
  EXPECT_EQ(GetModelKey(), Ombrivance::Utils::BuiltInModelKey().value_or(""));
  if (!Ombrivance::Utils::BuiltInModelKey()) {
    EXPECT_EQ(sign_file(fox.c_str()), 1);
    EXPECT_EQ(verify_file_signature(fox.c_str(), kFoxMac), 1);
    EXPECT_TRUE(log_.containsSubstring("[error] Failed to retrieve encryption key"));
  }

  std::array<std::uint8_t, 32> masked{};
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<std::uint8_t>(i * 7 + 1);
  w32::ctl::Registry::seed("HKLM", R"({"SOFTWARE\\Quorvane\\Virelith": {"ModelKeyMasked": {"REG_BINARY": ")" +
                                       BytesToHex(masked.data(), masked.size()) + R"("}}})");
  std::string key = GetModelKey();
  EXPECT_EQ(key, BuildDefaultModelSecret(masked));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(ReadDeploymentSecret(u"ModelIvMasked"), std::nullopt);
  std::string mac = SignFile(fox, key).value();
  EXPECT_EQ(sign_file(fox.c_str()), 0);
  EXPECT_EQ(verify_file_signature(fox.c_str(), mac.c_str()), 0);
  EXPECT_EQ(log_.dump().find(key), std::string::npos);
  // The variable wins over the setting.
  setenv("QUORVANE_MODEL_KEY", "key", 1);
  EXPECT_EQ(verify_file_signature(fox.c_str(), kFoxMac), 0);
}

TEST(CryptoRsa, StringRoundTripAndLimits) {
  const auto& keys = TestKeys();
  testsupport::PerceptionLogCapture log;
  auto ct = EncryptString("hello", keys.public_pem);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 512u);
  EXPECT_EQ(DecryptString(*ct, keys.private_pem).value(), "hello");
  EXPECT_FALSE(EncryptString(std::string(246, 'x'), keys.public_pem));
  EXPECT_TRUE(log.containsSubstring("[critical] Failed to encrypt text"));
  EXPECT_TRUE(EncryptString(std::string(245, 'x'), keys.public_pem));
  EXPECT_FALSE(EncryptString("x", "not a key"));
  EXPECT_TRUE(log.containsSubstring("[critical] Failed to load public key"));
  EXPECT_FALSE(DecryptString(*ct, "not a key"));
  EXPECT_TRUE(log.containsSubstring("[critical] Failed to load private key"));
  EXPECT_FALSE(DecryptString(ct->substr(0, 100), keys.private_pem));
}

TEST(CryptoImage, EncryptDecryptRoundTrip) {
  const auto& keys = TestKeys();
  testsupport::PerceptionLogCapture log;
  cv::Mat img(37, 53, CV_8UC3);
  cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
  auto a = EncryptImage(img, keys.public_pem);
  auto b = EncryptImage(img, keys.public_pem);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->encrypted_key.size(), 512u);
  EXPECT_EQ(a->iv.size(), 32u);
  EXPECT_EQ(a->encrypted_data.size() % 16, 0u);
  EXPECT_NE(a->encrypted_data, b->encrypted_data);
  EXPECT_NE(a->encrypted_key, b->encrypted_key);
  EXPECT_NE(a->iv, b->iv);

  auto back = DecryptImage(*a, keys.private_pem);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->type(), img.type());
  ASSERT_EQ(back->size(), img.size());
  EXPECT_EQ(cv::norm(*back, img, cv::NORM_INF), 0.0);

  cv::Mat gray16(5, 7, CV_16UC1, cv::Scalar(40000));
  auto g = EncryptImage(gray16, keys.public_pem);
  ASSERT_TRUE(g);
  auto gback = DecryptImage(*g, keys.private_pem);
  ASSERT_TRUE(gback);
  EXPECT_EQ(gback->type(), CV_16UC1);
  EXPECT_EQ(cv::norm(*gback, gray16, cv::NORM_INF), 0.0);

  EXPECT_FALSE(EncryptImage(cv::Mat(), keys.public_pem));
  EXPECT_TRUE(log.containsSubstring("[critical] Failed to encode image"));
}

TEST(CryptoImage, DamagedInputsNeverYieldAnImage) {
  const auto& keys = TestKeys();
  testsupport::PerceptionLogCapture log;
  cv::Mat img(16, 16, CV_8UC1, cv::Scalar(7));
  auto enc = EncryptImage(img, keys.public_pem).value();

  EncryptedImage cut = enc;
  cut.encrypted_data.resize(cut.encrypted_data.size() - 5);
  EXPECT_FALSE(DecryptImage(cut, keys.private_pem));
  EncryptedImage cut_block = enc;
  cut_block.encrypted_data.resize(cut_block.encrypted_data.size() - 16);
  EXPECT_FALSE(DecryptImage(cut_block, keys.private_pem));
  EXPECT_TRUE(log.containsSubstring("Failed to finalize decryption") || log.containsSubstring("Failed to decode image"));

  EncryptedImage bad_iv = enc;
  bad_iv.iv[0] = bad_iv.iv[0] == '0' ? '1' : '0';
  EXPECT_FALSE(DecryptImage(bad_iv, keys.private_pem));

  EncryptedImage short_iv = enc;
  short_iv.iv = short_iv.iv.substr(0, 20);
  EXPECT_FALSE(DecryptImage(short_iv, keys.private_pem));
  EXPECT_TRUE(log.containsSubstring("[critical] Failed to initialize decryption"));

  // A key text that is not 32 bytes is refused.
  EncryptedImage short_key = enc;
  short_key.encrypted_key = EncryptString("0011", keys.public_pem).value();
  EXPECT_FALSE(DecryptImage(short_key, keys.private_pem));
  EXPECT_TRUE(log.containsSubstring("[critical] Failed to decrypt AES key"));
  EncryptedImage garbage_key = enc;
  garbage_key.encrypted_key = "00ff";
  EXPECT_FALSE(DecryptImage(garbage_key, keys.private_pem));
}
