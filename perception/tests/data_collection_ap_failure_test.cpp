// The evidence archive of a wrong vehicle verdict: what lands in the output folder, and that it
// verifies and decrypts with the test keys.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <opencv2/imgcodecs.hpp>
#include <yaml-cpp/yaml.h>

#include "data_collection/ap_detection_failure_handler.h"
#include "data_collection/data_collection_service.h"
#include "dnn_framework/anonymizer/anonymizer.h"
#include "inference_test_support.h"
#include "quorvane/perception.h"
#include "rsa_test_keys.h"
#include "testsupport/full_disk.h"
#include "testsupport/temp_dir.h"
#include "utils/crypto/crypto_utils.h"
#include "utils/file_utils/file_utils.h"
#include "w32/clock.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/files.h"
#include "w32/ctl/infer.h"
#include "w32/environment.h"
#include "w32/strings.h"

namespace fs = std::filesystem;
using Ombrivance::DataCollection::APDetectionFailureData;
using Ombrivance::DataCollection::APDetectionFailureHandler;
using Ombrivance::DataCollection::APFailureType;
using Ombrivance::DataCollection::CollectionData;

namespace {

// 2026-05-31 12:03:59.5 UTC, in 100-ns ticks.
constexpr std::int64_t kClassified = 1780229039LL * 10'000'000LL + 5'000'000LL;
const char* const kStamp = "2026-05-31_14-03-59";  // two hours east of UTC

std::string Win(const fs::path& p) { return "Z:" + p.string(); }

std::vector<std::uint8_t> Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> Entries(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

// AES-256-CBC with PKCS #7 padding.
std::vector<std::uint8_t> AesDecrypt(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& key,
                                     const std::vector<std::uint8_t>& iv) {
  std::vector<std::uint8_t> out(data.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  const bool ok = EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
  return out;
}

cv::Mat Frame() {
  cv::Mat m(64, 48, CV_8UC1);
  cv::RNG rng(11);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

class ApFailureEvidence : public inference_test::InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    w32::ctl::infer::SetDevices({"CPU", "GPU"});
    w32::TIME_ZONE_INFORMATION tz{};
    tz.Bias = -120;
    w32::ctl::Clock::setTimeZone(tz);
    keyFile_ = dir_.write("keys/public.pem", perception_test::TestKeys().public_pem);
    SetTemp(dir_ / "tmp");
  }
  void TearDown() override {
    w32::ctl::Environment::clearProcessOverrides();
    InferenceTest::TearDown();
  }
  static void SetTemp(const fs::path& folder) {
    fs::create_directories(folder);
    w32::SetEnvironmentVariableW(u"TMP", w32::ToUtf16(Win(folder)).c_str());
  }
  static YAML::Node Detector() {
    YAML::Node n;
    n["openvino_config"]["model_path"] = inference_test::ModelBase("det") + ".xml";
    n["openvino_config"]["weights_path"] = inference_test::ModelBase("det") + ".bin";
    n["openvino_config"]["device"] = "GPU";
    n["openvino_config"]["is_encrypted"] = false;
    n["classes"] = std::vector<std::string>{"x", "y"};
    n["confidence_threshold"] = 0.5;
    n["iou_threshold"] = 0.45;
    n["num_classes"] = 2;
    n["num_keypoints"] = 0;
    n["log_dir_path"] = "logs";
    return n;
  }
  YAML::Node Section(const std::string& output) const {
    YAML::Node n;
    n["output_path"] = output;
    n["public_key_path"] = Win(keyFile_);
    n["anonymizer"]["face_detector_config"] = Detector();
    n["anonymizer"]["text_detector_config"] = Detector();
    return n;
  }
  std::unique_ptr<APDetectionFailureHandler> Handler(const std::string& output) {
    auto h = std::make_unique<APDetectionFailureHandler>();
    EXPECT_TRUE(h->Initialize(Section(output))) << Dump();
    return h;
  }
  static APDetectionFailureData Record(APFailureType type = APFailureType::kManualOn) {
    APDetectionFailureData d;
    d.timestamp = kClassified;
    d.image = Frame();
    d.failure_type = type;
    return d;
  }

  testsupport::TempDir dir_{"ap-failure"};
  fs::path keyFile_;
};

}  // namespace

TEST_F(ApFailureEvidence, OneSignedArchiveThatDecryptsToTheBlurredFrame) {
  const fs::path out = dir_ / "out";
  auto handler = Handler(Win(out));
  handler->ProcessData(Record());
  const auto files = Entries(out);
  ASSERT_EQ(files.size(), 1u) << Dump();
  const std::string name = files[0].filename().string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(std::string(kStamp) + "_sig_([0-9a-f]{64})\\.zip"))) << name;
  EXPECT_TRUE(Entries(dir_ / "tmp").empty());  // the temporary zip has been moved
  EXPECT_EQ(*Ombrivance::Utils::HMAC_SHA256(Bytes(files[0]), QV_TEST_MODEL_KEY), m[1].str());

  const fs::path unzipped = dir_ / "unzipped";
  ASSERT_TRUE(Ombrivance::Utils::UnzipToFolder(Win(files[0]), Win(unzipped)));
  std::vector<std::string> inside;
  for (const auto& p : Entries(unzipped)) inside.push_back(p.filename().string());
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"image.bin", "metadata.yaml"}));

  const YAML::Node meta = YAML::LoadFile((unzipped / "metadata.yaml").string());
  std::vector<std::string> keys;
  for (const auto& kv : meta) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "encrypted_key", "iv", "version", "failure_type"}));
  EXPECT_EQ(meta["timestamp"].as<std::string>(), kStamp);
  EXPECT_EQ(meta["version"].as<std::string>(), get_version());
  EXPECT_EQ(meta["failure_type"].as<std::string>(), "kManualOn");
  const std::string iv = meta["iv"].as<std::string>();
  const std::string wrapped = meta["encrypted_key"].as<std::string>();
  EXPECT_TRUE(std::regex_match(iv, std::regex("[0-9a-f]{32}"))) << iv;
  EXPECT_TRUE(std::regex_match(wrapped, std::regex("[0-9a-f]{512}")));
  const auto aesHex = Ombrivance::Utils::DecryptString(wrapped, perception_test::TestKeys().private_pem);
  ASSERT_TRUE(aesHex.has_value());
  EXPECT_TRUE(std::regex_match(*aesHex, std::regex("[0-9a-f]{64}")));

  const auto png = AesDecrypt(Bytes(unzipped / "image.bin"), Ombrivance::Utils::HexToBytes(*aesHex),
                              Ombrivance::Utils::HexToBytes(iv));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  const cv::Mat decoded = cv::imdecode(png, cv::IMREAD_UNCHANGED);
  Ombrivance::Algorithms::Anonymizer reference;
  ASSERT_TRUE(reference.Initialize(Section("")["anonymizer"]));
  const cv::Mat blurred = reference.Anonymize(Frame());
  EXPECT_GT(cv::norm(blurred, Frame(), cv::NORM_INF), 0.0);  // the test model finds a box
  EXPECT_EQ(cv::norm(decoded, blurred, cv::NORM_INF), 0.0);

  // The reader of an unzipped folder gives the stored texts and bytes back unchanged.
  const auto loaded = APDetectionFailureHandler::LoadEncryptedImage(Win(unzipped));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->iv, iv);
  EXPECT_EQ(loaded->encrypted_key, wrapped);
  EXPECT_EQ(loaded->encrypted_data, Bytes(unzipped / "image.bin"));
}

TEST_F(ApFailureEvidence, TwoReportsOfOneFrameGiveTwoArchives) {
  const fs::path out = dir_ / "out";
  auto handler = Handler(Win(out));
  handler->ProcessData(Record(APFailureType::kManualOff));
  handler->ProcessData(Record(APFailureType::kManualOff));
  const auto files = Entries(out);
  ASSERT_EQ(files.size(), 2u) << Dump();
  for (const auto& f : files) EXPECT_EQ(f.filename().string().rfind(std::string(kStamp) + "_sig_", 0), 0u);
  EXPECT_NE(files[0].filename(), files[1].filename());  // fresh key and IV each time
}

TEST_F(ApFailureEvidence, MissingKeyRefusesUntilItAppears) {
  const fs::path out = dir_ / "out";
  APDetectionFailureHandler handler;
  YAML::Node section = Section(Win(out));
  section["public_key_path"] = Win(dir_ / "keys" / "later.pem");
  ASSERT_TRUE(handler.Initialize(section));
  handler.ProcessData(Record());
  EXPECT_TRUE(Logged("APFailureHandler: Failed to read public key from " + Win(dir_ / "keys" / "later.pem")));
  EXPECT_TRUE(Entries(out).empty());
  dir_.write("keys/later.pem", perception_test::TestKeys().public_pem);
  handler.ProcessData(Record());
  EXPECT_EQ(Entries(out).size(), 1u) << Dump();
}

TEST_F(ApFailureEvidence, FailuresAreReportedAndDropTheRecord) {
  const fs::path out = dir_ / "out";
  auto handler = Handler(Win(out));
  APDetectionFailureData empty = Record();
  empty.image = cv::Mat();
  handler->ProcessData(empty);
  EXPECT_TRUE(Logged("Failed to process AP failure data: Input image is empty")) << Dump();
  handler->ProcessData(CollectionData{1, "ap_failure"});
  EXPECT_TRUE(Logged("APFailureHandler received data of wrong type"));
  EXPECT_TRUE(Entries(out).empty());
  // Without a model key nothing is signed; the working folder stays and the temporary zip goes.
  unsetenv("QUORVANE_MODEL_KEY");
  handler->ProcessData(Record());
  EXPECT_TRUE(Logged("Failed to sign zip file"));
  ASSERT_EQ(Entries(out).size(), 1u);
  EXPECT_TRUE(fs::is_directory(out / kStamp));
  EXPECT_TRUE(Entries(dir_ / "tmp").empty());
  // An anonymizer that cannot be built fails the set-up.
  APDetectionFailureHandler broken;
  YAML::Node section = Section(Win(out));
  section["anonymizer"]["face_detector_config"]["openvino_config"]["model_path"] = Win(dir_ / "none.xml");
  EXPECT_FALSE(broken.Initialize(section));
  EXPECT_TRUE(Logged("Failed to initialize anonymizer"));
}

// A full disk: the evidence file that did not reach the disk is named, and nothing is zipped or sent.
TEST_F(ApFailureEvidence, AFullDiskKeepsTheRecordOutOfAnyArchive) {
  const fs::path out = dir_ / "full-out";
  auto handler = Handler(Win(out));
  testsupport::ScopedFullDisk disk("full-out", 0);
  handler->ProcessData(Record());
  EXPECT_EQ(CountContaining("Failed to write file "), 1) << Dump();
  EXPECT_TRUE(Logged("Failed to write file " + Win(out) + "\\" + kStamp + "\\metadata.yaml: "
                     "There is not enough space on the disk.")) << Dump();
  for (const auto& e : Entries(out)) EXPECT_NE(e.extension(), ".zip") << e;
  EXPECT_TRUE(Entries(dir_ / "tmp").empty());
}

TEST_F(ApFailureEvidence, TemporaryFolderOnAnotherDrive) {
  const fs::path other = dir_ / "drive-d";
  fs::create_directories(other / "tmp");
  w32::ctl::Files::mapDrive('D', other);
  w32::SetEnvironmentVariableW(u"TMP", u"D:\\tmp");
  const fs::path out = dir_ / "out";
  auto handler = Handler(Win(out));
  handler->ProcessData(Record());
  const auto files = Entries(out);
  ASSERT_EQ(files.size(), 1u) << Dump();
  EXPECT_EQ(files[0].extension(), ".zip");
  EXPECT_TRUE(Entries(other / "tmp").empty());
}

TEST_F(ApFailureEvidence, PlantedFilesAtTheGuessableNameAreNeverFollowed) {
  const fs::path tmp = dir_ / "tmp";
  const fs::path victim = dir_.write("victim.txt", "keep me");
  fs::create_symlink(victim, tmp / (std::string(kStamp) + ".tempzip"));
  dir_.write("tmp/" + std::string(kStamp) + ".tempzip.planted", "x");
  const fs::path out = dir_ / "out";
  auto handler = Handler(Win(out));
  handler->ProcessData(Record());
  ASSERT_EQ(Entries(out).size(), 1u) << Dump();
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_TRUE(fs::is_symlink(tmp / (std::string(kStamp) + ".tempzip")));
  EXPECT_EQ(Entries(tmp).size(), 2u);  // only what was planted
}

TEST_F(ApFailureEvidence, LoadEncryptedImageRefusesIncompleteFolders) {
  EXPECT_FALSE(APDetectionFailureHandler::LoadEncryptedImage(Win(dir_ / "nothing")).has_value());
  EXPECT_EQ(CountContaining("Failed to load encrypted image: "), 1);
  dir_.write("half/metadata.yaml", "encrypted_key: ab\niv: cd\n");
  EXPECT_FALSE(APDetectionFailureHandler::LoadEncryptedImage(Win(dir_ / "half")).has_value());
  dir_.write("half/image.bin", "\x01\x02");
  const auto loaded = APDetectionFailureHandler::LoadEncryptedImage(Win(dir_ / "half"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->encrypted_key, "ab");
  EXPECT_EQ(loaded->encrypted_data, (std::vector<std::uint8_t>{1, 2}));
}

namespace {

std::atomic<bool> g_handlerGone{false};

// Slow enough that records still wait when the process exits; aborts if it runs after its own end.
struct SlowHandler : Ombrivance::DataCollection::DataHandlerInterface {
  ~SlowHandler() override { g_handlerGone.store(true); }
  bool Initialize(const YAML::Node&) override { return true; }
  void ProcessData(const Ombrivance::DataCollection::CollectionItem&) override {
    if (g_handlerGone.load()) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_handlerGone.load()) std::abort();
  }
};

}  // namespace

// The service is destroyed at exit without the perception manager's stop: its worker ends
// before any handler goes.
TEST(DataCollectionExit, ExitWithoutAStopEndsTheWorkerBeforeTheHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& service = Ombrivance::DataCollection::DataCollectionService::GetInstance();
        service.Initialize(YAML::Node());
        service.RegisterHandler("slow", std::make_unique<SlowHandler>());
        service.Start();
        for (int i = 0; i < 8; ++i) service.QueueData(CollectionData{i, "slow"});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
