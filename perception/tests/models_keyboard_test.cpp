// Keyboard revisions: type names, serial numbers, the built-in geometry and the IMU quirk.
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "models/keyboard/keyboard_model.h"
#include "testsupport/perception_log_capture.h"

namespace {

using Ombrivance::KeyboardTracking::GetKeyboardModelConfig;
using Ombrivance::KeyboardTracking::KeyboardModel;
using Ombrivance::KeyboardTracking::KeyboardModelType;

KeyboardModel FromText(const std::string& text) { return KeyboardModel::GetKeyboardModelFromConfig(YAML::Load(text)); }

TEST(KeyboardModel, TypeNamesMatchWithoutCase) {
  struct Case {
    const char* text;
    KeyboardModelType type;
  };
  for (const Case& c : {Case{"type: dvt", KeyboardModelType::DVT}, Case{"type: Dvt", KeyboardModelType::DVT},
                        Case{"type: v1_evt", KeyboardModelType::V1_EVT}, Case{"type: EVT", KeyboardModelType::EVT},
                        Case{"type: AUTODETECT\nserial_number: ZTR1", KeyboardModelType::EVT}}) {
    EXPECT_EQ(FromText(c.text).name, c.type) << c.text;
  }
  for (const char* bad : {"type: V1-EVT", "type: DVT2", "type: ~"}) {
    EXPECT_THROW(FromText(bad), YAML::TypedBadConversion<KeyboardModelType>) << bad;
  }
  EXPECT_THROW(FromText("type: [DVT]"), YAML::TypedBadConversion<std::string>);
}

TEST(KeyboardModel, SerialNumbersChooseTheRevision) {
  testsupport::PerceptionLogCapture log;
  EXPECT_EQ(FromText("serial_number: ZTR0001").name, KeyboardModelType::EVT);
  EXPECT_TRUE(log.contains("[info] Using keyboard model type: EVT"));
  for (const char* serial : {"ztr0001", "ZTS0001", "ZT", "''", "~"}) {
    EXPECT_EQ(FromText(std::string("serial_number: ") + serial).name, KeyboardModelType::DVT) << serial;
  }
  log.clear();
  const KeyboardModel none = FromText("{}");
  EXPECT_TRUE(log.contains("[critical] Keyboard model type autodetection requested but a serial number was not provided."));
  EXPECT_EQ(none.name, KeyboardModelType::Autodetect);
  EXPECT_EQ(none.width_m, 0.0f);
  EXPECT_TRUE(none.keyboard_p_imu.isIdentity());
  EXPECT_TRUE(none.GetCorners().empty());
  EXPECT_TRUE(none.GetKeypoints().empty());
}

TEST(KeyboardModel, BuiltInFilesAreConsistent) {
  struct Case {
    KeyboardModelType type;
    std::size_t keypoints;
  };
  for (const Case& c : {Case{KeyboardModelType::DVT, 16}, Case{KeyboardModelType::EVT, 16},
                        Case{KeyboardModelType::V1_EVT, 17}}) {
    const KeyboardModel m = GetKeyboardModelConfig(c.type).as<KeyboardModel>();
    EXPECT_EQ(m.name, c.type);
    ASSERT_EQ(m.GetCorners().size(), 4u);
    EXPECT_EQ(m.GetKeypoints().size(), c.keypoints);
    const float w = m.width_m / 2, h = m.height_m / 2;
    const Eigen::Vector3f surface[4] = {{-w, -h, 0}, {w, -h, 0}, {w, h, 0}, {-w, h, 0}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(m.GetCorners()[i], m.corners_3d_m[i]);
      const Eigen::Vector3f mapped =
          m.keyboard_p_surface.topLeftCorner<3, 3>() * surface[i] + m.keyboard_p_surface.topRightCorner<3, 1>();
      EXPECT_LT((mapped - m.corners_3d_m[i]).cwiseAbs().maxCoeff(), 1e-7f) << static_cast<int>(c.type) << " " << i;
    }
    const auto inKeyboard = m.GetKeypointsInKeyboardFrame();
    ASSERT_EQ(inKeyboard.size(), c.keypoints);
  }
  const std::string* v4 = Ombrivance::KeyboardTracking::FindKeyboardModelFile("Tessarinv4.yaml");
  ASSERT_NE(v4, nullptr);
  EXPECT_THROW(YAML::Load(*v4).as<KeyboardModel>(), YAML::TypedBadConversion<KeyboardModelType>);
  EXPECT_EQ(Ombrivance::KeyboardTracking::FindKeyboardModelFile("dvt.yaml"), nullptr);
}

TEST(KeyboardModel, ConfigurationQuirkReplacesOnlyTheImuPose) {
  testsupport::PerceptionLogCapture log;
  const std::string text =
      "type: DVT\nquirks:\n  keyboard_p_imu: [[0, 1, 0, 0.5], [1, 0, 0, 0], [0, 0, -1, 0], [0, 0, 0, 1]]\n";
  const KeyboardModel plain = FromText("type: DVT");
  const KeyboardModel quirked = FromText(text);
  EXPECT_EQ(quirked.keyboard_p_imu(0, 3), 0.5f);
  EXPECT_EQ(quirked.keyboard_p_imu(1, 0), 1.0f);
  EXPECT_EQ(quirked.keyboard_p_surface, plain.keyboard_p_surface);
  EXPECT_EQ(quirked.corners, plain.corners);
  EXPECT_EQ(quirked.keypoints_surface_m, plain.keypoints_surface_m);
  EXPECT_EQ(quirked.width_m, plain.width_m);
  EXPECT_TRUE(log.contains("[info] Applying quirk: keyboard_p_imu: " + YAML::Dump(YAML::Load(text))));
  log.clear();
  EXPECT_EQ(FromText("type: DVT\nquirks:\n  other: 1").keyboard_p_imu, plain.keyboard_p_imu);
  EXPECT_TRUE(log.linesContaining("Applying quirk").empty());
  // The quirk inside the V1_EVT file is not applied.
  const KeyboardModel v1 = FromText("type: V1_EVT");
  EXPECT_EQ(v1.keyboard_p_imu(0, 0), 1.0f);
  EXPECT_THROW(FromText("type: DVT\nquirks:\n  keyboard_p_imu: [1, 2]"), YAML::TypedBadConversion<Eigen::Matrix4f>);
}

TEST(KeyboardModel, MalformedSections) {
  const YAML::Node config = YAML::Load("a: 1");
  EXPECT_THROW(KeyboardModel::GetKeyboardModelFromConfig(config["keyboard_model"]), YAML::InvalidNode);
  EXPECT_THROW(FromText("just text"), YAML::BadSubscript);
  EXPECT_THROW(FromText("serial_number: {a: 1}"), YAML::TypedBadConversion<std::string>);
}

}  // namespace
