// Cost of one headset IMU sample from the client's export to a subscriber of the calibrated stream.
#include <benchmark/benchmark.h>

#include "quorvane/perception.h"
#include "sensors/headset_frames.h"
#include "sensors/sensor_hub.h"

using namespace Ombrivance::Sensors;

static void BM_UpdateHeadsetImuToCalibratedSubscriber(benchmark::State& state) {
  initialize_sensor_hub();
  auto& hub = SensorHub::GetInstance();
  float sink = 0;
  auto sub = hub.RegisterCallbackToSensor<HeadsetImuFrameCalibrated>(
      [&](const HeadsetImuFrameCalibrated& f) { sink += f.gyroscope[0]; });
  UnityFrameHeader header{1, 2, 3, 4};
  const float gyro[3] = {0.1f, 0.2f, 0.3f}, acc[3] = {0.0f, 9.8f, 0.0f};
  for (auto _ : state) {
    ++header.unity_frame_id;
    benchmark::DoNotOptimize(update_headset_imu(&header, gyro, acc));
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  hub.UnregisterSensor(sub);
}
BENCHMARK(BM_UpdateHeadsetImuToCalibratedSubscriber);

// The same export while nobody listens to the headset IMU: the enabled check alone.
static void BM_UpdateHeadsetMagnetometerWithoutSubscribers(benchmark::State& state) {
  UnityFrameHeader header{1, 2, 3, 4};
  const float mag[3] = {1, 2, 3};
  for (auto _ : state) benchmark::DoNotOptimize(update_headset_magnetometer(&header, mag));
}
BENCHMARK(BM_UpdateHeadsetMagnetometerWithoutSubscribers);
