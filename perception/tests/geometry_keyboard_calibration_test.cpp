// Keyboard IMU calibration from files and from text inside a configuration.
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "geometry/calibration/keyboard_calibration/calibration_file.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/temp_dir.h"

namespace {

using Ombrivance::Geometry::KeyboardCalibration;
using Ombrivance::Geometry::LoadKeyboardCalibration;
using Ombrivance::Geometry::LoadKeyboardCalibrationFromNode;

const char* const kDouble = "K: [[2, 0, 0], [0, 2, 0], [0, 0, 2]]\n  b: [1, 1, 1]\n";

bool IsDefault(const KeyboardCalibration& c) {
  for (const auto* m : {&c.gyro, &c.accel, &c.mag}) {
    if (!m->K.isIdentity() || !m->b.isZero()) return false;
  }
  return true;
}

class KeyboardCalibrationTest : public ::testing::Test {
 protected:
  std::size_t Warnings(const std::string& lead) const { return log_.countSubstring("[warning] " + lead); }
  testsupport::TempDir dir_{"kbd-calib"};
  testsupport::PerceptionLogCapture log_;
};

TEST_F(KeyboardCalibrationTest, OneSectionKeepsTheOtherDefaults) {
  const auto path = dir_.write("accel.yaml", std::string("accel:\n  ") + kDouble);
  const KeyboardCalibration c = LoadKeyboardCalibration(path.string());
  EXPECT_EQ(c.accel.Apply(Eigen::Vector3f(3, 3, 3)), Eigen::Vector3f(4, 4, 4));
  EXPECT_TRUE(c.gyro.K.isIdentity() && c.gyro.b.isZero());
  EXPECT_TRUE(c.mag.K.isIdentity() && c.mag.b.isZero());
  EXPECT_EQ(log_.size(), 0u) << log_.dump();
  EXPECT_EQ(KeyboardCalibration().gyro.Apply(Eigen::Vector3f(1, -2, 3)), Eigen::Vector3f(1, -2, 3));
}

TEST_F(KeyboardCalibrationTest, BrokenFilesGiveTheDefaultAndOneWarning) {
  const char* const bodies[] = {
      "accel:\n  K: [[2, 0, 0], [0, 2, 0], [0, 0, 2]]\n  b: [1, 1, 1]\ngyro:\n  K: [[1, 0, 0], [0, 1, 0], [0, 0, 1]]\n",
      "gyro:\n",
      "",
      "gyro:\n  K: [[1, 0], [0, 1]]\n  b: [0, 0, 0]\n",
      "gyro: [unclosed\n",
  };
  int n = 0;
  for (const char* body : bodies) {
    log_.clear();
    const auto path = dir_.write("c" + std::to_string(n++) + ".yaml", body);
    EXPECT_TRUE(IsDefault(LoadKeyboardCalibration(path.string()))) << body;
    EXPECT_EQ(Warnings("Failed to load keyboard calibration from file: "), 1u) << body << log_.dump();
  }
  log_.clear();
  EXPECT_TRUE(IsDefault(LoadKeyboardCalibration((dir_ / "missing.yaml").string())));
  EXPECT_EQ(Warnings("Failed to load keyboard calibration from file: "), 1u);
}

TEST_F(KeyboardCalibrationTest, NodeFormParsesTheTextItself) {
  const YAML::Node config = YAML::Load(std::string("calib: |\n  gyro:\n    ") +
                                       "K: [[2, 0, 0], [0, 2, 0], [0, 0, 2]]\n    b: [1, 1, 1]\n" +
                                       "nested:\n  gyro:\n    K: [[2, 0, 0], [0, 2, 0], [0, 0, 2]]\n    b: [1, 1, 1]\n");
  const KeyboardCalibration c = LoadKeyboardCalibrationFromNode(config["calib"]);
  EXPECT_EQ(c.gyro.Apply(Eigen::Vector3f(3, 3, 3)), Eigen::Vector3f(4, 4, 4));
  EXPECT_EQ(log_.size(), 0u) << log_.dump();
  EXPECT_TRUE(IsDefault(LoadKeyboardCalibrationFromNode(config["nested"])));
  EXPECT_EQ(Warnings("Failed to load keyboard calibration from node: "), 1u);
  EXPECT_TRUE(IsDefault(LoadKeyboardCalibrationFromNode(config["absent"])));
  EXPECT_EQ(Warnings("Failed to load keyboard calibration from node: "), 2u);
}

}  // namespace
