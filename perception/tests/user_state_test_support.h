// Shared by the user-state tests: the modelled machines, the configuration texts, feeding head
// poses and camera frames through the client's exports, and the callbacks' records.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference_test_support.h"
#include "quorvane/perception.h"
#include "testsupport/temp_dir.h"
#include "w32/ctl/display.h"
#include "w32/ctl/infer.h"
#include "w32/ctl/module.h"

namespace user_state_test {

constexpr int kWidth = 480;
constexpr int kHeight = 640;

inline const testsupport::TempDir& Root() {
  static const testsupport::TempDir root("user-state");
  return root;
}

inline std::string Win(const std::filesystem::path& p) { return "Z:" + p.string(); }

// A machine whose only GPU runs DirectML: the ONNX runtime is chosen.
inline void DirectMlMachine() {
  w32::ctl::display::Reset();
  w32::ctl::display::AddAdapter(
      {{0x1002, 0}, "NVIDIA GeForce RTX 4060", "PCI\\VEN_10DE&DEV_2882&SUBSYS_00000000&REV_A1", 1});
  w32::ctl::Modules::addModelled(u"onnxruntime.dll",
                                 {{"OrtSessionOptionsAppendExecutionProvider_DML", w32::ctl::infer::DmlExport()}});
  w32::ctl::infer::SetDmlRefused(false);
  w32::ctl::infer::SetDevices({"CPU", "GPU"});
}

inline std::string ManagerDocument() {
  return inference_test::ManagerDocument((Root() / "session").string(), "user-state");
}

// The client's configuration: the scene model and both anonymizer models are test models.
inline std::string DetectorDocument(const std::string& dump, const std::string& extra = "") {
  const std::string det = inference_test::ModelBase("det");
  return "dump_folder: '" + dump + "'\n" + "scene_detector_path: '" + inference_test::ModelBase("scene") +
         "'\n"
         "is_encrypted: false\n"
         "vidor_imu_calibration:\n"
         "  extrinsics_to_headpose: [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]\n"
         "  gyro_bias: [0, 0, 0]\n"
         "  accel_bias: [0, 0, 0]\n"
         "ap_failure_detection:\n"
         "  output_path: '" +
         Win(Root() / "evidence") +
         "'\n"
         "  public_key_path: '" +
         Win(Root() / "keys" / "public.pem") +
         "'\n"
         "  face_anonymizer_model_prefix: '" +
         det +
         "'\n"
         "  text_anonymizer_model_prefix: '" +
         det + "'\n" + extra;
}

// Frames are matched in time order, so every user of the pipeline stamps after the previous one.
inline std::int64_t NextStart() {
  static std::int64_t next = 864'000LL * 1'000'000'000LL;
  const std::int64_t start = next;
  next += 100'000'000'000LL;
  return start;
}

// A head pose in the client's frame (y up).
inline void FeedPose(std::int64_t ns, float x, float z = 0.0f) {
  const UnityFrameHeader header{ns, ns / 1000, 0, 0};
  const float position[3] = {x, 0.0f, z};
  const float rotation[4] = {0, 0, 0, 1};
  ASSERT_EQ(update_headpose(&header, position, rotation), 0);
}

// A stereo frame and its head pose, both images painted `grey`.
inline void FeedFrame(std::int64_t ns, int grey) {
  FeedPose(ns, 0.0f);
  const UnityFrameHeader header{ns, ns / 1000, 0, 0};
  const UnityCameraInfo info{3, kWidth, kHeight, 0, 0};
  std::vector<std::uint8_t> pixels(2u * kWidth * kHeight, static_cast<std::uint8_t>(grey));
  ASSERT_EQ(update_camera_frames(&header, &info, pixels.data()), 0);
}

// What the client's callbacks received. One instance at a time; the plain C callbacks reach it
// through a global.
struct Heard {
  std::mutex m;
  std::vector<int32_t> states;
  std::vector<uint64_t> stamps;
  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(m);
    return states;
  }
  std::vector<uint64_t> Stamps() {
    std::lock_guard<std::mutex> lock(m);
    return stamps;
  }
};
inline std::atomic<Heard*>& Current() {
  static std::atomic<Heard*> current{nullptr};
  return current;
}
inline void OnState(int32_t state) {
  if (Heard* h = Current().load()) {
    std::lock_guard<std::mutex> lock(h->m);
    h->states.push_back(state);
  }
}
inline void OnAP(uint64_t stamp) {
  if (Heard* h = Current().load()) {
    std::lock_guard<std::mutex> lock(h->m);
    h->stamps.push_back(stamp);
  }
}

}  // namespace user_state_test
