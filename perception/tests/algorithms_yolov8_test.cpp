#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "dnn_framework/yolov8/onnx/yolo_detect.h"
#include "dnn_framework/yolov8/onnx/yolov8_classify.h"
#include "dnn_framework/yolov8/onnx/yolov8_pose.h"
#include "dnn_framework/yolov8/openvino/yolo_detect.h"
#include "dnn_framework/yolov8/openvino/yolov8_classify.h"
#include "dnn_framework/yolov8/openvino/yolov8_pose.h"
#include "dnn_framework/yolov8/utils/utils.h"
#include "inference_test_support.h"
#include "w32/ctl/infer.h"

using namespace Ombrivance;
using namespace Ombrivance::Dnn;
using inference_test::InferenceTest;
using inference_test::ModelBase;

namespace {

class YoloUtils : public InferenceTest {};

// An output tensor of `rows` features x `anchors` columns, all zero.
struct Tensor {
  int rows, anchors;
  std::vector<float> v;
  Tensor(int r, int a) : rows(r), anchors(a), v(static_cast<std::size_t>(r * a), 0.0f) {}
  // Sets one anchor's column.
  void Anchor(int a, std::initializer_list<float> values) {
    int r = 0;
    for (float x : values) v[static_cast<std::size_t>(r++ * anchors + a)] = x;
  }
  YoloV8Utils::Config Settings(float conf = 0.5f) const {
    YoloV8Utils::Config c = YoloV8Utils::ZeroConfig();
    c.output_channels = rows;
    c.num_outputs = anchors;
    c.confidence_threshold = conf;
    c.iou_threshold = 0.5f;
    c.width = 100;
    c.height = 80;
    return c;
  }
};

// Anchors as rows (the pose decoder's transposed layout).
std::vector<float> Rows(std::initializer_list<std::vector<float>> rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace

TEST_F(YoloUtils, GreyImageFillsThreeEqualPlanes) {
  cv::Mat image(640, 480, CV_8UC1);
  cv::randu(image, 0, 256);
  std::vector<float> span(921600, -1.0f);
  YoloV8Utils::PrepareInputForYoloV8NCHW(image, span);
  const std::size_t p = 640 * 480;
  for (std::size_t i = 0; i < p; ++i) {
    ASSERT_EQ(span[i], span[p + i]);
    ASSERT_EQ(span[i], span[2 * p + i]);
    ASSERT_GE(span[i], 0.0f);
    ASSERT_LE(span[i], 1.0f);
  }
  EXPECT_FLOAT_EQ(span[5], image.at<std::uint8_t>(0, 5) / 255.0f);
  std::vector<float> wrong(921599);
  EXPECT_THROW(YoloV8Utils::PrepareInputForYoloV8NCHW(image, wrong), std::runtime_error);
  EXPECT_TRUE(Logged("YoloV8NCHW size mismatch: span_size=921599, expected=921600 (480x640x3)"));
}

TEST_F(YoloUtils, ThresholdEqualityDropsBoxesAndKeepsPoses) {
  Tensor t(6, 1);
  t.Anchor(0, {50, 40, 10, 10, 0.5f, 0.1f});
  EXPECT_TRUE(DecodeDetectionOutput(t.v, t.Settings(0.5f), false).empty());
  YoloV8Utils::Config pose = t.Settings(0.5f);
  pose.num_classes = 2;
  pose.num_outputs = 1;
  pose.width = 100;
  pose.height = 80;
  const auto r = YoloV8Utils::DecodePoseDetections(Rows({{50, 40, 10, 10, 0.5f, 0.1f}}), 100, 80, pose);
  EXPECT_EQ(r.detections.size(), 1u);
}

TEST_F(YoloUtils, PoseThresholdZeroKeepsZeroScoresAndOverlapsStillMerge) {
  YoloV8Utils::Config pose = Tensor(6, 4).Settings(0.0f);
  pose.num_classes = 2;
  // Apart: a zero score and a strong one; overlapping: equal scores, the first one stays.
  const auto r = YoloV8Utils::DecodePoseDetections(Rows({{10, 10, 8, 8, 0.0f, 0.0f},
                                                         {60, 40, 10, 10, 0.7f, 0.1f},
                                                         {61, 40, 10, 10, 0.7f, 0.1f},
                                                         {80, 20, 6, 6, 0.3f, 0.0f}}),
                                                   100, 80, pose);
  ASSERT_EQ(r.detections.size(), 3u);  // highest first
  EXPECT_EQ(r.detections[0].box, cv::Rect2f(55, 35, 10, 10));
  EXPECT_EQ(r.detections[1].box, cv::Rect2f(77, 17, 6, 6));
  EXPECT_EQ(r.detections[2].box, cv::Rect2f(6, 6, 8, 8));
  EXPECT_EQ(r.detections[2].confidence, 0.0f);
}

TEST_F(YoloUtils, NmsIsClassAgnosticForBoxesAndPerClassForPoses) {
  Tensor t(6, 2);
  t.Anchor(0, {50, 40, 20, 20, 0.9f, 0.0f});
  t.Anchor(1, {51, 41, 20, 20, 0.0f, 0.8f});
  const auto boxes = DecodeDetectionOutput(t.v, t.Settings(), false);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].class_id, 0);
  YoloV8Utils::Config pose = t.Settings();
  pose.num_classes = 2;
  const auto r = YoloV8Utils::DecodePoseDetections(
      Rows({{50, 40, 20, 20, 0.9f, 0.0f}, {51, 41, 20, 20, 0.0f, 0.8f}}), 100, 80, pose);
  EXPECT_EQ(r.detections.size(), 2u);
}

TEST_F(YoloUtils, EdgeBoxesAreClippedNotDropped) {
  Tensor t(5, 2);
  t.Anchor(0, {4, 30, 20, 10, 0.9f});   // left edge at -6
  t.Anchor(1, {95, 60, 20, 10, 0.8f});  // right edge beyond the width of 100
  const auto onnx = DecodeDetectionOutput(t.v, t.Settings(), false);
  ASSERT_EQ(onnx.size(), 2u);
  EXPECT_EQ(onnx[0].box, cv::Rect2f(0, 25, 14, 10));
  EXPECT_EQ(onnx[1].box, cv::Rect2f(85, 55, 20, 10));
  const auto ov = DecodeDetectionOutput(t.v, t.Settings(), true);
  ASSERT_EQ(ov.size(), 2u);
  EXPECT_EQ(ov[1].box, cv::Rect2f(85, 55, 15, 10));
}

TEST_F(YoloUtils, PoseScalesToTheCallersImage) {
  YoloV8Utils::Config c = YoloV8Utils::ZeroConfig();
  c.width = 480;
  c.height = 640;
  c.num_outputs = 1;
  c.num_classes = 1;
  c.num_keypoints = 1;
  c.confidence_threshold = 0.5f;
  c.iou_threshold = 0.5f;
  const auto r = YoloV8Utils::DecodePoseDetections(Rows({{240, 320, 48, 64, 0.9f, 30, 40, 0.25f}}), 1280, 960, c);
  ASSERT_EQ(r.keypoints.size(), 1u);
  EXPECT_FLOAT_EQ(r.keypoints[0][0].x, 30 * (1280.0f / 480.0f));
  EXPECT_FLOAT_EQ(r.keypoints[0][0].y, 40 * 1.5f);
  EXPECT_FLOAT_EQ(r.keypoints[0][0].confidence, 0.25f);
  EXPECT_EQ(r.detections[0].box.width, static_cast<int>(48 * (1280.0f / 480.0f)));
}

TEST_F(YoloUtils, SeventyThousandAnchorsKeepTheirOneBox) {
  Tensor t(5, 70000);
  t.Anchor(69999, {50, 40, 10, 10, 0.9f});
  const auto boxes = DecodeDetectionOutput(t.v, t.Settings(), false);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].box, cv::Rect2f(45, 35, 10, 10));
}

TEST_F(YoloUtils, SettingsNeedAllFiveKeys) {
  YAML::Node n = YAML::Load("{log_dir_path: l, confidence_threshold: 0.3, iou_threshold: 0.4, num_classes: 2}");
  EXPECT_THROW(n.as<YoloV8Utils::Config>(), YAML::TypedBadConversion<YoloV8Utils::Config>);
  EXPECT_TRUE(Logged("Couldn't find num_keypoints in yaml"));
  n["num_keypoints"] = 3;
  const auto c = n.as<YoloV8Utils::Config>();
  EXPECT_EQ(c.num_keypoints, 3u);
  EXPECT_EQ(c.width, 0);
}

namespace {

class YoloModels : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    w32::ctl::infer::SetDevices({"CPU", "GPU"});
  }
  static std::unique_ptr<IYoloV8PoseInterface> PoseModel(bool onnx) {
    if (onnx) return std::make_unique<Yolov8PoseOnnx>();
    return std::make_unique<Yolov8PoseOpenVino>();
  }
  static YAML::Node Node(const std::string& stem, bool onnx, int classes, int keypoints) {
    YAML::Node n;
    n["log_dir_path"] = "logs";
    n["confidence_threshold"] = 0.5;
    n["iou_threshold"] = 0.5;
    n["num_classes"] = classes;
    n["num_keypoints"] = keypoints;
    if (onnx) {
      n["onnx_config"]["model_path"] = ModelBase(stem) + ".onnx";
      n["onnx_config"]["is_encrypted"] = false;
      n["onnx_config"]["execution_provider"] = "CPU";
      n["width"] = 48;
      n["height"] = 64;
    } else {
      n["openvino_config"]["model_path"] = ModelBase(stem) + ".xml";
      n["openvino_config"]["device"] = "GPU";
    }
    return n;
  }
};

}  // namespace

TEST_F(YoloModels, ClassifierRuleAndBothRuntimes) {
  for (bool onnx : {true, false}) {
    YAML::Node n = Node("cls", onnx, 3, 0);
    n["classes"] = std::vector<std::string>{"a", "b", "c"};
    n["other_class_confidence_threshold"] = 0.5;
    std::unique_ptr<IYoloV8ClassificationInterface> c;
    if (onnx) c = std::make_unique<YoloV8ClassificationOnnx>();
    else c = std::make_unique<YoloV8ClassificationOpenVINO>();
    ASSERT_TRUE(c->Initialize(n)) << Dump();
    const auto r = c->Classify(cv::Mat(64, 48, CV_8UC1, cv::Scalar(9)), 1234);
    EXPECT_EQ(r.class_id, 1);
    EXPECT_EQ(r.class_name, "b");
    EXPECT_NEAR(r.confidence, 0.7f, 1e-6);
    EXPECT_EQ(r.timestamp, 1234u);
  }
}

TEST_F(YoloModels, OtherClassVetoAndSizeCheck) {
  YAML::Node n = Node("cls", true, 3, 0);
  n["classes"] = std::vector<std::string>{"airplane", "bus", "other"};
  n["other_class_confidence_threshold"] = 0.01;
  YoloV8ClassificationOnnx c;
  ASSERT_TRUE(c.Initialize(n));
  const std::vector<float> scores{0.5f, 0.3f, 0.2f};
  auto r = c.PostprocessResults(scores, 7);
  EXPECT_EQ(r.class_id, -1);
  EXPECT_EQ(r.timestamp, 0u);
  EXPECT_TRUE(r.class_name.empty());
  YoloV8ClassificationOnnx c2;
  n["other_class_confidence_threshold"] = 0.2;
  ASSERT_TRUE(c2.Initialize(n));
  r = c2.PostprocessResults(scores, 7);
  EXPECT_EQ(r.class_name, "airplane");
  EXPECT_FLOAT_EQ(r.confidence, 0.5f);
  const std::vector<float> best_other{0.1f, 0.1f, 0.8f};
  EXPECT_EQ(c2.PostprocessResults(best_other, 7).class_id, -1);
  Clear();
  const std::vector<float> seven(7, 0.1f);
  EXPECT_EQ(c2.PostprocessResults(seven, 7).class_id, -1);
  const auto lines = Find("Output buffer size does not match class names size");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].function, "Ombrivance::Dnn::YoloV8ClassificationOnnx::PostprocessResults");
}

TEST_F(YoloModels, BatchOfTwoClassifiesEachImage) {
  YAML::Node n = Node("cls2", false, 3, 0);
  n["classes"] = std::vector<std::string>{"a", "b", "c"};
  n["other_class_confidence_threshold"] = 0.5;
  YoloV8ClassificationOpenVINO c;
  ASSERT_TRUE(c.Initialize(n));
  const cv::Mat image(32, 24, CV_8UC1, cv::Scalar(1));  // resized to the model size
  const auto results = c.ClassifyBatch({image, image}, 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].class_name, "b");
}

TEST_F(YoloModels, DetectorsFindTheModelsBox) {
  for (bool onnx : {true, false}) {
    YAML::Node n = Node("det", onnx, 2, 0);
    n["classes"] = std::vector<std::string>{"text", "face"};
    std::unique_ptr<IYOLODetectionInterface> d;
    if (onnx) d = std::make_unique<YOLODetectionONNX>();
    else d = std::make_unique<YOLODetectionOpenVINO>();
    ASSERT_TRUE(d->Initialize(n)) << Dump();
    EXPECT_EQ(d->GetClassNames(), (std::vector<std::string>{"text", "face"}));
    EXPECT_EQ(d->GetInputSize(), cv::Size(48, 64));
    const auto boxes = d->Detect(cv::Mat(64, 48, CV_8UC1, cv::Scalar(3)));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].box, cv::Rect2f(12, 20, 16, 20));
    EXPECT_NEAR(boxes[0].confidence, 0.9f, 1e-6);
  }
  YOLODetectionOpenVINO ov;
  YAML::Node n = Node("det", false, 2, 0);
  n["classes"] = std::vector<std::string>{"text", "face"};
  ASSERT_TRUE(ov.Initialize(n));
  EXPECT_THROW(ov.Detect(cv::Mat(32, 48, CV_8UC1)), std::runtime_error);  // no resize on OpenVINO
  YAML::Node noClasses = Node("det", true, 2, 0);
  YOLODetectionONNX onnx;
  EXPECT_THROW(onnx.Initialize(noClasses), YAML::Exception);
  YAML::Node bad = Node("det", true, 2, 0);
  bad.remove("num_classes");
  EXPECT_FALSE(onnx.Initialize(bad));
  EXPECT_EQ(CountContaining("Failed to parse config: "), 2);
}

TEST_F(YoloModels, PoseModelsOnBothRuntimes) {
  for (bool onnx : {true, false}) {
    const std::unique_ptr<IYoloV8PoseInterface> p = PoseModel(onnx);
    ASSERT_TRUE(p->Initialize(Node("pose2", onnx, 1, 2))) << Dump();
    const cv::Mat image(128, 96, CV_8UC1, cv::Scalar(5));  // twice the model size
    const auto results = p->DetectPoses({image, cv::Mat()}, 0);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
      ASSERT_EQ(r.detections.size(), 1u);
      ASSERT_EQ(r.keypoints[0].size(), 2u);
      EXPECT_FLOAT_EQ(r.keypoints[0][1].x, 48.0f);
      EXPECT_FLOAT_EQ(r.keypoints[0][1].y, 72.0f);
      EXPECT_FLOAT_EQ(r.keypoints[0][1].confidence, 0.4f);
    }
  }
}

TEST_F(YoloModels, ADynamicAnchorModelsFirstDetectionIsItsSecond) {
  for (bool onnx : {true, false}) {
    const std::unique_ptr<IYoloV8PoseInterface> p = PoseModel(onnx);
    ASSERT_TRUE(p->Initialize(Node("posedyn", onnx, 1, 2))) << Dump();
    const cv::Mat image(64, 48, CV_8UC1, cv::Scalar(5));
    const auto first = p->DetectPoses({image}, 0);
    const auto second = p->DetectPoses({image}, 0);
    ASSERT_EQ(first.size(), 1u) << onnx;
    ASSERT_EQ(first[0].detections.size(), 1u) << onnx;
    EXPECT_NEAR(first[0].detections[0].confidence, 0.8f, 1e-6) << onnx;
    EXPECT_EQ(first[0].detections[0].box, cv::Rect2f(12, 20, 16, 20)) << onnx;
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(second[0].detections.size(), 1u);
    EXPECT_EQ(second[0].detections[0].box, first[0].detections[0].box);
    EXPECT_EQ(second[0].detections[0].confidence, first[0].detections[0].confidence);
    ASSERT_EQ(first[0].keypoints.size(), 1u);
    ASSERT_EQ(second[0].keypoints.size(), 1u);
    ASSERT_EQ(first[0].keypoints[0].size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(first[0].keypoints[0][k].x, second[0].keypoints[0][k].x);
      EXPECT_EQ(first[0].keypoints[0][k].y, second[0].keypoints[0][k].y);
    }
    EXPECT_FLOAT_EQ(first[0].keypoints[0][1].x, 24.0f);
    EXPECT_FLOAT_EQ(first[0].keypoints[0][1].y, 36.0f);
  }
}

TEST_F(YoloModels, PoseThresholdZeroDetectsOnBothRuntimes) {
  for (bool onnx : {true, false}) {
    YAML::Node n = Node("pose", onnx, 1, 2);
    n["confidence_threshold"] = 0;
    const std::unique_ptr<IYoloV8PoseInterface> p = PoseModel(onnx);
    ASSERT_TRUE(p->Initialize(n)) << Dump();
    const auto results = p->DetectPoses({cv::Mat(64, 48, CV_8UC1, cv::Scalar(5))}, 0);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].detections.size(), 1u) << onnx;
    EXPECT_NEAR(results[0].detections[0].confidence, 0.8f, 1e-6);
  }
}

TEST_F(YoloModels, OnnxPoseDefaultsToTheYamlSizeAndRefusesTwoDimensionalOutputs) {
  YAML::Node n = Node("pose640", true, 1, 2);
  n.remove("width");
  n.remove("height");
  Yolov8PoseOnnx p;
  ASSERT_TRUE(p.Initialize(n));
  EXPECT_TRUE(Logged("ONNX input shape set to NCHW: 1x3x640x480 (from YAML/defaults)"));
  EXPECT_EQ(p.DetectPoses({cv::Mat(640, 480, CV_8UC1, cv::Scalar(0))}, 0).size(), 1u);
  Yolov8PoseOnnx flat;
  ASSERT_TRUE(flat.Initialize(Node("pose2d", true, 1, 0)));
  EXPECT_TRUE(Logged("Unexpected ONNX output shape size: 2"));
  EXPECT_THROW(flat.DetectPoses({cv::Mat(64, 48, CV_8UC1)}, 0), std::runtime_error);
}
