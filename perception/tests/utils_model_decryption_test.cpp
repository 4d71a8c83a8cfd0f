#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <gtest/gtest.h>

#include "inference_test_support.h"
#include "testsupport/full_disk.h"
#include "utils/openvino/model_decryption/model_decryption.h"

namespace fs = std::filesystem;
using namespace Ombrivance::Utils::ModelDecryption;
using inference_test::InferenceTest;

namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kIv = "ffeeddccbbaa99887766554433221100";

class ModelDecryptionTest : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    dir_ = fs::temp_directory_path() / ("model_decryption_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    InferenceTest::TearDown();
  }
  // Writes a file and returns its path in the Windows form.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return Win(name);
  }
  std::string Win(const std::string& name) const { return "Z:" + (dir_ / name).string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

std::string Text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST_F(ModelDecryptionTest, RoundTripsBothFormsAndPadsToWholeBlocks) {
  const struct {
    std::size_t plain;
    std::size_t encrypted;
  } cases[] = {{0, 16}, {16, 32}, {17, 32}, {31, 32}};
  for (const auto& c : cases) {
    const std::string plain(c.plain, 'x');
    const std::string graph = Put("g.xml", plain), weights = Put("g.bin", plain + "w"), onnx = Put("m.onnx", plain);
    ASSERT_TRUE(EncryptModel(graph, weights, kKey, kIv));
    ASSERT_TRUE(EncryptOnnxModel(onnx, kKey, kIv));
    EXPECT_EQ(Read("m.onnx.enc").size(), c.encrypted) << c.plain;
    EXPECT_EQ(Read("g.xml.enc").size(), c.encrypted) << c.plain;
    EXPECT_EQ(Text(DecryptOnnxModel(onnx + ".enc", kKey, kIv)), plain);
    const auto [g, w] = DecryptModel(graph + ".enc", weights + ".enc", kKey, kIv);
    EXPECT_EQ(Text(g), plain);
    EXPECT_EQ(Text(w), plain + "w");
  }
  EXPECT_TRUE(Logged("Successfully encrypted ONNX model: " + Win("m.onnx") + " -> " + Win("m.onnx.enc")));
}

TEST_F(ModelDecryptionTest, OnlyTheFirstSixteenKeyBytesCount) {
  const std::string onnx = Put("m.onnx", "model bytes");
  ASSERT_TRUE(EncryptOnnxModel(onnx, std::string(kKey) + "aa", kIv));
  EXPECT_EQ(Text(DecryptOnnxModel(onnx + ".enc", std::string(kKey) + "0123456789", std::string(kIv) + "77")),
            "model bytes");
}

TEST_F(ModelDecryptionTest, BadFilesAndSecretsEndInTheErrorLineAndEmptyResults) {
  const std::string weights = Put("w.bin.enc", std::string(16, 'a'));
  const struct {
    std::string graph, key, iv;
  } cases[] = {
      {Put("empty.xml.enc", ""), kKey, kIv},                // no block at all
      {Put("odd.xml.enc", std::string(17, 'b')), kKey, kIv},  // not whole blocks
      {Put("ok.xml.enc", std::string(16, 'c')), "0123456", kIv},  // odd key text
      {Put("ok2.xml.enc", std::string(16, 'c')), "zz112233445566778899aabbccddeeff", kIv},
      {Put("ok3.xml.enc", std::string(16, 'c')), kKey, ""},  // QUORVANE_MODEL_IV="" reads as empty
      {Put("ok4.xml.enc", std::string(16, 'c')), "0011", kIv},  // too short for the cipher
  };
  for (const auto& c : cases) {
    Clear();
    const auto [g, w] = DecryptModel(c.graph, weights, c.key, c.iv);
    EXPECT_TRUE(g.empty() && w.empty()) << c.graph;
    EXPECT_EQ(CountContaining("Error decrypting model: "), 2) << Dump();  // the line and its backtrace replay
    EXPECT_GE(CountContaining("Backtrace Start"), 1);
  }
}

TEST_F(ModelDecryptionTest, EmptyIvVariableIsRefusedWithoutReadingPastIt) {
  setenv("QUORVANE_MODEL_IV", "", 1);
  EXPECT_EQ(Ombrivance::Dnn::GetModelIV(), "");
  const std::string onnx = Put("m.onnx", "abc");
  ASSERT_TRUE(EncryptOnnxModel(onnx, kKey, kIv));
  EXPECT_TRUE(DecryptOnnxModel(onnx + ".enc", kKey, Ombrivance::Dnn::GetModelIV()).empty());
  EXPECT_TRUE(Logged("Error decrypting ONNX model: Model IV must decode to at least 16 bytes"));
}

TEST_F(ModelDecryptionTest, MissingFilesAreNamed) {
  const std::string graph = Put("g.xml.enc", std::string(16, 'a'));
  const auto [g, w] = DecryptModel(graph, Win("none.bin.enc"), kKey, kIv);
  EXPECT_TRUE(g.empty() && w.empty());
  EXPECT_TRUE(Logged("Failed to open model files: " + graph + " " + Win("none.bin.enc")));
  EXPECT_FALSE(EncryptOnnxModel(Win("none.onnx"), kKey, kIv));
  EXPECT_TRUE(Logged("Failed to open input ONNX file: " + Win("none.onnx")));
  EXPECT_FALSE(fs::exists(dir_ / "none.onnx.enc"));
}

TEST_F(ModelDecryptionTest, AFullDiskFailsBothEncryptions) {
  // The outputs ("<input>.enc") go to a disk with no room: no output is left, whole or partial.
  const std::string onnx = Put("full.onnx", "abc");
  const std::string graph = Put("full.xml", "g"), weights = Put("full.bin", "w");
  testsupport::ScopedFullDisk disk(dir_.filename().string(), 0);
  EXPECT_FALSE(EncryptOnnxModel(onnx, kKey, kIv));
  EXPECT_EQ(CountContaining("Error encrypting ONNX model: "), 2) << Dump();
  EXPECT_FALSE(EncryptModel(graph, weights, kKey, kIv));
  EXPECT_EQ(CountContaining("Error encrypting model: "), 2) << Dump();
  for (const char* f : {"full.onnx.enc", "full.xml.enc", "full.bin.enc"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  EXPECT_TRUE(testsupport::TemporaryFilesIn(dir_).empty());
}

TEST(ModelDecryptionHex, AcceptsBothCasesAndRefusesOthers) {
  EXPECT_EQ(HexToBytes("00aBfF"), (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}));
  EXPECT_THROW(HexToBytes("abc"), std::invalid_argument);
  EXPECT_THROW(HexToBytes("0g"), std::invalid_argument);
  EXPECT_TRUE(HexToBytes("").empty());
}
