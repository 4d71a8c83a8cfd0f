#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <yaml-cpp/yaml.h>

#include "dnn_framework/anonymizer/anonymizer.h"
#include "inference_test_support.h"
#include "w32/ctl/infer.h"

using Ombrivance::YoloDetection;
using Ombrivance::Algorithms::Anonymizer;
using Ombrivance::Algorithms::Dnn::DetectorConfig;
using inference_test::InferenceTest;
using inference_test::ModelBase;

namespace {

// A detector that reports fixed boxes for a model input of a fixed size.
class FixedDetector final : public Ombrivance::Dnn::IYOLODetectionInterface {
 public:
  FixedDetector(std::vector<cv::Rect2f> boxes, cv::Size input) : boxes_(std::move(boxes)), input_(input) {}
  bool Initialize(const YAML::Node&) override { return true; }
  std::vector<float> Infer(const std::vector<float>& v) override { return v; }
  std::vector<YoloDetection> Detect(const cv::Mat&) override {
    std::vector<YoloDetection> out;
    for (const auto& b : boxes_) out.push_back({0, 0.9f, b});
    return out;
  }
  std::vector<std::string> GetClassNames() const override { return {"x"}; }
  cv::Size GetInputSize() const override { return input_; }

 private:
  std::vector<cv::Rect2f> boxes_;
  cv::Size input_;
};

Anonymizer With(std::vector<cv::Rect2f> text, std::vector<cv::Rect2f> face, cv::Size input = {200, 100}) {
  return Anonymizer(std::make_unique<FixedDetector>(std::move(text), input),
                    std::make_unique<FixedDetector>(std::move(face), input));
}

cv::Mat Texture(cv::Size size) {
  cv::Mat m(size, CV_8UC1);
  cv::RNG rng(7);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// The bounding rectangle of the pixels that differ.
cv::Rect Changed(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::compare(a, b, diff, cv::CMP_NE);
  std::vector<cv::Point> points;
  cv::findNonZero(diff, points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

cv::Mat Blurred(const cv::Mat& frame, std::initializer_list<cv::Rect> rects) {
  cv::Mat out = frame.clone();
  for (const auto& r : rects) {
    cv::Mat region = out(r);
    cv::GaussianBlur(region, region, cv::Size(99, 99), 30.0, 0.0);
  }
  return out;
}

class AnonymizerTest : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    w32::ctl::infer::SetDevices({"CPU", "GPU"});
    // OpenCV's camera back ends (gPhoto2, FireWire) probe USB through libusb, which leaks under
    // LeakSanitizer; no video here comes from a camera.
    setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 1);
    setenv("OPENCV_VIDEOIO_PRIORITY_DC1394", "0", 1);
  }
  static YAML::Node Section(bool onnx) {
    YAML::Node n;
    n["log_dir_path"] = "logs";
    n["confidence_threshold"] = 0.5;
    n["iou_threshold"] = 0.5;
    n["num_classes"] = 2;
    n["num_keypoints"] = 0;
    n["classes"] = std::vector<std::string>{"a", "b"};
    if (onnx) {
      n["onnx_config"]["model_path"] = ModelBase("det") + ".onnx.enc";
      n["onnx_config"]["execution_provider"] = "CPU";
    } else {
      n["openvino_config"]["model_path"] = ModelBase("det") + ".xml";
      n["openvino_config"]["device"] = "GPU";
    }
    return n;
  }
  static DetectorConfig Detector() {
    DetectorConfig d;
    d.model_path = ModelBase("det") + ".xml.enc";
    d.weights_path = ModelBase("det") + ".bin.enc";
    d.device = "GPU";
    d.classes = {"text", "face"};
    d.confidence_threshold = 0.5f;
    d.iou_threshold = 0.5f;
    return d;
  }
};

}  // namespace

TEST_F(AnonymizerTest, NothingDetectedGivesAnIdenticalCopy) {
  Anonymizer a = With({}, {});
  const cv::Mat frame = Texture({200, 100});
  const cv::Mat before = frame.clone();
  const cv::Mat out = a.Anonymize(frame);
  EXPECT_NE(out.data, frame.data);
  EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(before, frame, cv::NORM_INF), 0.0);
}

TEST_F(AnonymizerTest, BoxesRoundHalfToEvenAndOverlapsBlurTwice) {
  const cv::Mat frame = Texture({200, 100});
  Anonymizer a = With({{10.5f, 20.5f, 30.5f, 40.5f}}, {});
  const cv::Mat out = a.Anonymize(frame);
  EXPECT_EQ(Changed(frame, out) & cv::Rect(10, 20, 30, 40), Changed(frame, out));
  EXPECT_EQ(cv::norm(out, Blurred(frame, {{10, 20, 30, 40}}), cv::NORM_INF), 0.0);
  Anonymizer nested = With({{10, 10, 80, 60}}, {{20, 20, 30, 30}});
  EXPECT_EQ(cv::norm(nested.Anonymize(frame), Blurred(frame, {{10, 10, 80, 60}, {20, 20, 30, 30}}), cv::NORM_INF), 0.0);
}

TEST_F(AnonymizerTest, EdgeBoxesAreClippedAndScaledToTheFrame) {
  const cv::Mat frame = Texture({200, 100});
  Anonymizer left = With({}, {{-10, 10, 30, 20}});
  EXPECT_EQ(cv::norm(left.Anonymize(frame), Blurred(frame, {{0, 10, 20, 20}}), cv::NORM_INF), 0.0);
  Anonymizer right = With({{190, 90, 20, 20}}, {{200, 0, 5, 5}});  // past the edge, then wholly outside
  EXPECT_NO_THROW(EXPECT_EQ(cv::norm(right.Anonymize(frame), Blurred(frame, {{190, 90, 10, 10}}), cv::NORM_INF), 0.0));
  const cv::Mat big = Texture({1280, 960});
  Anonymizer scaled = With({{10, 20, 30, 40}}, {}, {640, 480});
  EXPECT_EQ(cv::norm(scaled.Anonymize(big), Blurred(big, {{20, 40, 60, 80}}), cv::NORM_INF), 0.0);
}

TEST_F(AnonymizerTest, RefusesUseBeforeInitializeAndEmptyFrames) {
  Anonymizer a;
  EXPECT_THROW(
      {
        try {
          a.Anonymize(Texture({10, 10}));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Anonymizer not initialized");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(a.AnonymizeVideo("Z:/nowhere.mp4", "Z:/tmp/out.mp4"));
  Anonymizer ready = With({}, {});
  EXPECT_THROW(ready.Anonymize(cv::Mat()), std::invalid_argument);
  EXPECT_FALSE(ready.AnonymizeVideo("Z:/nowhere/in.mp4", "Z:/nowhere/out.mp4"));
  EXPECT_TRUE(Logged("Failed to open input video: Z:/nowhere/in.mp4"));
  EXPECT_FALSE(Logged("Failed to create output video writer"));
  EXPECT_TRUE(ready.Initialize(YAML::Node()));
  EXPECT_TRUE(Logged("Anonymizer already initialized"));
}

TEST_F(AnonymizerTest, YamlFormPicksTheRuntimePerSection) {
  Anonymizer a;
  YAML::Node n;
  n["text_detector_config"] = Section(true);
  n["face_detector_config"] = Section(false);
  ASSERT_TRUE(a.Initialize(n)) << Dump();
  const cv::Mat frame = Texture({48, 64});
  const cv::Mat out = a.Anonymize(frame);
  EXPECT_EQ(Changed(frame, out) & cv::Rect(12, 20, 16, 20), Changed(frame, out));
  EXPECT_GT(Changed(frame, out).area(), 0);

  Anonymizer partial;
  YAML::Node textOnly;
  textOnly["text_detector_config"] = Section(false);
  EXPECT_FALSE(partial.Initialize(textOnly));
  EXPECT_EQ(CountContaining("Failed to initialize anonymizer: "), 1);
  EXPECT_THROW(partial.Anonymize(frame), std::runtime_error);
}

TEST_F(AnonymizerTest, ConfigFormInitialisesWithTheStandInModels) {
  Anonymizer::Config config{Detector(), Detector()};
  Anonymizer a;
  ASSERT_TRUE(a.Initialize(config)) << Dump();
  const YAML::Node node = Detector().ToYamlNode("");
  EXPECT_EQ(node["log_dir_path"].as<std::string>(), "logs/temp");
  EXPECT_TRUE(node["openvino_config"]["is_encrypted"].as<bool>());
  EXPECT_EQ(node["num_classes"].as<unsigned>(), 2u);
  EXPECT_EQ(node["num_keypoints"].as<unsigned>(), 0u);
  DetectorConfig plain = Detector();
  plain.model_path = "m.xml";
  EXPECT_FALSE(plain.ToYamlNode("x")["openvino_config"]["is_encrypted"].as<bool>());
}

TEST_F(AnonymizerTest, ConfigDecodingNeedsEveryKey) {
  YAML::Node d = YAML::Load(
      "{model_path: m.xml, weights_path: m.bin, device: GPU, classes: [a], confidence_threshold: 0.5, "
      "iou_threshold: 0.4}");
  EXPECT_EQ(d.as<DetectorConfig>().classes, std::vector<std::string>{"a"});
  YAML::Node both;
  both["text_detector_config"] = d;
  both["face_detector_config"] = YAML::Clone(d);
  both["face_detector_config"].remove("iou_threshold");
  EXPECT_THROW(both.as<Anonymizer::Config>(), YAML::BadConversion);
  EXPECT_TRUE(Logged("Couldn't find iou_threshold in yaml"));
  Clear();
  YAML::Node faceOnly;
  faceOnly["face_detector_config"] = YAML::Clone(d);
  faceOnly["face_detector_config"].remove("device");
  EXPECT_THROW(faceOnly.as<Anonymizer::Config>(), YAML::BadConversion);
  EXPECT_TRUE(Logged("Couldn't find text_detector_config in yaml"));
  EXPECT_FALSE(Logged("Couldn't find device in yaml"));  // the face section is not read
}

TEST_F(AnonymizerTest, VideoFilesAreRewrittenFrameByFrame) {
  const std::string dir = "/tmp/anonymizer_video_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string input = dir + "/in.mp4", output = dir + "/out.mp4";
  {
    cv::VideoWriter writer(input, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 10.0, cv::Size(64, 48), true);
    if (!writer.isOpened()) GTEST_SKIP() << "no mp4v writer in this OpenCV";
    for (int i = 0; i < 5; ++i) {
      cv::Mat bgr;
      cv::cvtColor(Texture({64, 48}), bgr, cv::COLOR_GRAY2BGR);
      writer.write(bgr);
    }
  }
  Anonymizer a = With({{8, 8, 24, 16}}, {}, {64, 48});
  ASSERT_TRUE(a.AnonymizeVideo("Z:" + input, "Z:" + output)) << Dump();
  cv::VideoCapture reader(output);
  ASSERT_TRUE(reader.isOpened());
  EXPECT_EQ(static_cast<int>(reader.get(cv::CAP_PROP_FRAME_WIDTH)), 64);
  EXPECT_EQ(static_cast<int>(reader.get(cv::CAP_PROP_FRAME_HEIGHT)), 48);
  int frames = 0;
  for (cv::Mat f; reader.read(f);) ++frames;
  EXPECT_EQ(frames, 5);
  std::filesystem::remove_all(dir);
}
