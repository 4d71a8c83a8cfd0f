// A build whose setting names the model key and IV (here the test setting: random masked values in
// the build tree). With neither QUORVANE_MODEL_KEY / QUORVANE_MODEL_IV nor registry values the
// library decrypts models made with them, so hand swipe starts; the library file holds them masked
// only.
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/perception.h"
#include "testsupport/sim_root.h"
#include "testsupport/temp_dir.h"
#include "utils/crypto/crypto_utils.h"
#include "utils/openvino/model_decryption/model_decryption.h"
#include "w32/ctl/display.h"
#include "w32/ctl/registry.h"

namespace fs = std::filesystem;
using Ombrivance::Utils::BuildDefaultModelSecret;
using Ombrivance::Utils::BytesToHex;
using Ombrivance::Utils::HexToBytes;

namespace {

struct Secrets {
  std::array<std::uint8_t, 32> maskedKey{};
  std::array<std::uint8_t, 32> maskedIv{};
  std::string key;  // as the library renders it: 64 lower-case hex characters
  std::string iv;
};

// The test setting's file: '#' lines, then the masked key and the masked IV in hex.
Secrets ReadSetting() {
  std::ifstream in(QV_TEST_SECRETS_FILE);
  std::vector<std::string> values;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') values.push_back(line);
  }
  Secrets s;
  if (values.size() != 2) {
    ADD_FAILURE() << "the test setting holds " << values.size() << " values";
    return s;
  }
  const auto key = HexToBytes(values[0]);
  const auto iv = HexToBytes(values[1]);
  std::copy_n(key.begin(), 32, s.maskedKey.begin());
  std::copy_n(iv.begin(), 32, s.maskedIv.begin());
  s.key = BuildDefaultModelSecret(s.maskedKey);
  s.iv = BuildDefaultModelSecret(s.maskedIv);
  return s;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Raw(const std::string& hex) {
  const auto bytes = HexToBytes(hex);
  return std::string(bytes.begin(), bytes.end());
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

void Unset() {
  unsetenv("QUORVANE_MODEL_KEY");
  unsetenv("QUORVANE_MODEL_IV");
}

template <typename F>
F Sym(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

TEST(BuiltInModelKey, TheSettingComesAfterTheEnvironmentAndTheRegistry) {
  const testsupport::ScopedSimRoot root;
  Unset();
  const Secrets s = ReadSetting();
  EXPECT_EQ(Ombrivance::Utils::BuiltInModelKey(), s.key);
  EXPECT_EQ(Ombrivance::Utils::GetModelKey(), s.key);
  EXPECT_EQ(Ombrivance::Dnn::GetModelIV(), s.iv);
  EXPECT_EQ(s.key.size(), 64u);
  EXPECT_NE(s.key, s.iv);

  std::array<std::uint8_t, 32> deployed{};
  for (std::size_t i = 0; i < deployed.size(); ++i) deployed[i] = static_cast<std::uint8_t>(i * 5 + 3);
  w32::ctl::Registry::seed("HKLM", R"({"SOFTWARE\\Quorvane\\Virelith": {"ModelKeyMasked": {"REG_BINARY": ")" +
                                       BytesToHex(deployed.data(), deployed.size()) + R"("}}})");
  EXPECT_EQ(Ombrivance::Utils::GetModelKey(), BuildDefaultModelSecret(deployed));
  EXPECT_EQ(Ombrivance::Dnn::GetModelIV(), s.iv);  // no IV in the registry
  setenv("QUORVANE_MODEL_KEY", "from-the-environment", 1);
  setenv("QUORVANE_MODEL_IV", "", 1);
  EXPECT_EQ(Ombrivance::Utils::GetModelKey(), "from-the-environment");
  EXPECT_EQ(Ombrivance::Dnn::GetModelIV(), "");
  Unset();
}

TEST(BuiltInModelKey, TheLibraryHoldsTheValuesMaskedOnly) {
  const Secrets s = ReadSetting();
  const std::string library = ReadFile(QV_TEST_KEY_LIBRARY);
  ASSERT_GT(library.size(), 1'000'000u);
  for (const std::string& plain : {s.key, s.iv}) {
    for (const std::string& form : {plain, Upper(plain), plain.substr(0, 32), Upper(plain.substr(0, 32)), Raw(plain),
                                    Raw(plain).substr(0, 16)}) {
      EXPECT_EQ(library.find(form), std::string::npos) << "a value of " << form.size() << " bytes";
    }
  }
  // The setting did reach the file, masked.
  EXPECT_NE(library.find(std::string(s.maskedKey.begin(), s.maskedKey.end())), std::string::npos);
  EXPECT_NE(library.find(std::string(s.maskedIv.begin(), s.maskedIv.end())), std::string::npos);
  // The library built without the test setting does not hold it.
  const std::string deliverable = ReadFile(QV_LIBRARY);
  ASSERT_GT(deliverable.size(), 1'000'000u);
  EXPECT_EQ(deliverable.find(std::string(s.maskedKey.begin(), s.maskedKey.end())), std::string::npos);
}

// The library loaded as the client loads it, on a fresh machine: hand swipe always loads its model
// encrypted, and starts on one encrypted with the built-in key; one encrypted with another key is
// refused.
TEST(BuiltInModelKey, HandSwipeStartsOnAModelEncryptedWithTheBuiltInKey) {
  const testsupport::ScopedSimRoot root;
  Unset();
  const Secrets s = ReadSetting();
  const testsupport::TempDir dir("built-in-key");
  const fs::path models = fs::path(QV_TEST_KEY_LIBRARY).parent_path().parent_path() / "models";
  const std::string other = std::string(64, '7');
  for (const auto& [folder, key] : {std::pair<std::string, std::string>{"right", s.key}, {"wrong", other}}) {
    fs::create_directories(dir / folder);
    for (const std::string ext : {".xml", ".bin", ".onnx"}) {
      fs::copy_file(models / ("hand" + ext), dir / folder / ("hand" + ext));
    }
    const std::string base = (dir / folder / "hand").string();
    ASSERT_TRUE(Ombrivance::Utils::ModelDecryption::EncryptModel(base + ".xml", base + ".bin", key, s.iv));
    ASSERT_TRUE(Ombrivance::Utils::ModelDecryption::EncryptOnnxModel(base + ".onnx", key, s.iv));
    for (const char* ext : {".xml", ".bin", ".onnx"}) fs::remove(base + ext);  // only the encrypted forms
  }

  // An Intel GPU (the machine's display adapters are shared with the library's copy of the
  // platform); its runtime inventory has the GPU device.
  w32::ctl::display::AddAdapter(
      {w32::LUID{0x1001, 0}, "Intel(R) Iris(R) Xe Graphics", "PCI\\VEN_8086&DEV_9A49&SUBSYS_00000000&REV_01", 1});
  void* lib = dlopen(QV_TEST_KEY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto initHub = Sym<int32_t (*)()>(lib, "initialize_sensor_hub");
  auto createManager = Sym<PerceptionManagerHandle* (*)()>(lib, "create_perception_manager");
  auto initManager = Sym<int32_t (*)(PerceptionManagerHandle*, const char*)>(lib, "initialize_perception_manager");
  auto startManager = Sym<int32_t (*)(PerceptionManagerHandle*)>(lib, "start_perception_manager");
  auto freeManager = Sym<void (*)(PerceptionManagerHandle*)>(lib, "free_perception_manager");
  auto create = Sym<HandSwipeDetectorHandle* (*)()>(lib, "create_hand_swipe_detector");
  auto init = Sym<int32_t (*)(HandSwipeDetectorHandle*, const char*)>(lib, "initialize_hand_swipe_detector");
  auto start = Sym<int32_t (*)(HandSwipeDetectorHandle*)>(lib, "start_hand_swipe_detector");
  auto release = Sym<void (*)(HandSwipeDetectorHandle*)>(lib, "free_hand_swipe_detector");
  ASSERT_TRUE(initHub && createManager && initManager && startManager && freeManager && create && init && start &&
              release);

  ASSERT_EQ(initHub(), 0);
  PerceptionManagerHandle* manager = createManager();
  const std::string session = (dir / "session").string();
  ASSERT_EQ(initManager(manager, ("session_path: '" + session +
                                  "'\n"
                                  "cv_pipelines:\n"
                                  "  default_pipeline:\n"
                                  "    cv_pipeline_id: hands\n"
                                  "    skip_frame_heuristic: false\n"
                                  "    processing_queue_size: 4\n"
                                  "    sync_config: {max_queue_size: 5, max_time_diff_ns: 5000000}\n"
                                  "metrics_collector:\n"
                                  "  collect_interval_sec: 1\n"
                                  "  metrics_to_console_enabled: false\n"
                                  "  android_tag: perception-metrics\n"
                                  "  file_sink: {metrics_to_file_enabled: false, metrics_file_path: none}\n")
                                     .c_str()),
            0);
  ASSERT_EQ(startManager(manager), 0);
  for (const char* folder : {"right", "wrong"}) {
    SCOPED_TRACE(folder);
    HandSwipeDetectorHandle* h = create();
    const std::string document = "model_path: '" + (dir / folder / "hand").string() +
                                 "'\nis_encrypted: true\ndump_folder: '" + (dir / folder / "dump").string() + "'\n";
    if (std::string(folder) == "right") {
      EXPECT_EQ(init(h, document.c_str()), 0);
      EXPECT_EQ(start(h), 0);
    } else {
      EXPECT_EQ(init(h, document.c_str()), 1);
    }
    release(h);
  }
  freeManager(manager);
}
