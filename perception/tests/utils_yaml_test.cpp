#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log_fixture.h"
#include "utils/yaml/yaml_utils.h"

namespace {

class GeoYamlTest : public perception_test::LoggedTest {};

template <typename T>
void ExpectBadConversionOf(const std::string& text) {
  try {
    (void)YAML::Load(text).as<T>();
    FAIL() << "no error for " << text;
  } catch (const YAML::TypedBadConversion<T>&) {
  } catch (const std::exception& e) {
    FAIL() << "wrong error for " << text << ": " << e.what();
  }
}

}  // namespace

TEST_F(GeoYamlTest, MatrixAndVectorShapesAreChecked) {
  ExpectBadConversionOf<Eigen::Matrix4f>("[[1,2,3,4],[1,2,3],[1,2,3,4],[1,2,3,4]]");
  ExpectBadConversionOf<Eigen::Matrix4f>("[[1,2,3,4],[1,2,3,4],[1,2,3,4]]");
  ExpectBadConversionOf<Eigen::Matrix4f>("7");
  ExpectBadConversionOf<Eigen::Matrix3f>("[[1,2,3],[1,2,3],[1,2,3,4]]");
  ExpectBadConversionOf<Eigen::Vector3f>("[1,2,3,4]");
  ExpectBadConversionOf<Eigen::Vector3f>("[1,2]");
  // A non-number element raises the float error, not the matrix one.
  ExpectBadConversionOf<float>("[[1,2,3,4],[1,x,3,4],[1,2,3,4],[1,2,3,4]]");
  try {
    (void)YAML::Load("[[1,2,3,4],[1,x,3,4],[1,2,3,4],[1,2,3,4]]").as<Eigen::Matrix4f>();
    FAIL();
  } catch (const YAML::TypedBadConversion<float>&) {
  }
  try {
    (void)YAML::Load("[1,x,3]").as<Eigen::Vector3f>();
    FAIL();
  } catch (const YAML::TypedBadConversion<float>&) {
  }
}

TEST_F(GeoYamlTest, MatricesAreRowMajorAndRoundTrip) {
  Eigen::Matrix4f m;
  m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13.5f, -14, 15, 16;
  YAML::Node node;
  node["m"] = m;
  EXPECT_EQ(node["m"][0][1].as<float>(), 2.0f);  // row 0, column 1
  EXPECT_EQ(node["m"][3][0].as<float>(), 13.5f);
  EXPECT_EQ(YAML::Load(YAML::Dump(node))["m"].as<Eigen::Matrix4f>(), m);

  const Eigen::Matrix3f k = YAML::Load("[[1,2,3],[4,5,6],[7,8,9]]").as<Eigen::Matrix3f>();
  EXPECT_EQ(k(0, 2), 3.0f);
  EXPECT_EQ(k(2, 0), 7.0f);

  const Eigen::Vector3f v(0.1f, -0.2f, 3.0f);
  YAML::Node vn;
  vn = v;
  EXPECT_EQ(YAML::Load(YAML::Dump(vn)).as<Eigen::Vector3f>(), v);
}

TEST_F(GeoYamlTest, DecodeValueMissingKeyWithAndWithoutDefault) {
  const YAML::Node doc = YAML::Load("present: 4\nempty:\n");
  float target = 1.5f;
  EXPECT_TRUE(YAML::DecodeValue(target, doc, "absent", std::optional<float>(2.5f)));
  EXPECT_EQ(target, 2.5f);
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();

  target = 1.5f;
  EXPECT_FALSE(YAML::DecodeValue(target, doc, "absent"));
  EXPECT_EQ(target, 1.5f);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[warning] [YAML::DecodeValue] Couldn't find absent in yaml"});

  EXPECT_TRUE(YAML::DecodeValue(target, doc, "present"));
  EXPECT_EQ(target, 4.0f);
  EXPECT_EQ(doc.size(), 2u);  // the node is not changed

  std::string text;
  EXPECT_TRUE(YAML::DecodeValue(text, doc, "empty"));
  EXPECT_EQ(text, "null");

  Eigen::Vector3f v = Eigen::Vector3f::Zero();
  EXPECT_THROW(YAML::DecodeValue(v, YAML::Load("v: [1, 2]"), "v"), YAML::TypedBadConversion<Eigen::Vector3f>);
}
