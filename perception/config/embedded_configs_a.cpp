// Built-in default documents, part one: the documents that components of this build request.
#include "config/embedded_configs_table.h"

namespace Ombrivance::Config::Embedded {

const char* const kBrightnessControl = R"yaml(# Brightness of the glasses' display driven by the camera gain
brightness_control_by_camera:
  enabled: true
  gain_threshold_high_to_low: 500
  gain_threshold_low_to_high: 200
  low_brightness: 10
  high_brightness: 90
  time_interval_ns: 4000000000
  processing_queue_size: 5
  processing_wait_time_for_flushing_queue_ms: 1000
  processor_name: brightness_control
)yaml";

const char* const kHeadposeTracker = R"yaml(# Head-pose tracker
on_device_config_path: /sdcard/headpose_tracker/override_config.yaml
sensor_tracker:
  dof_mode: 3DOF
  ahrs:
    linear_accel_threshold_mpss: 0.98 # 0.1 g
)yaml";

const char* const kHandTracker = R"yaml(# Hand-swipe detection
speed_thresh: 250 # pixels per second
disp_thresh: 60 # pixels
min_dt: 0.1 # s
debounce_time: 0.5 # s
forbidden_zone_fraction: 0.2
frame_height: 640
frame_width: 480
max_history: 15 # frames
hand_depth_m: 0.5
edge_fraction: 0.05
max_dist: 145 # pixels
max_time_lost: 1.0 # s
enable_ego_comp: true
camera_matrix:
  - [240.536865, 0.0, 234.024658]
  - [0.0, 240.48616, 316.694916]
  - [0.0, 0.0, 1.0]
hand_detector:
  confidence_threshold: 0.45
  iou_threshold: 0.45
  num_classes: 2
  num_keypoints: 21
  openvino_config:
    device: NPU
    model_path: <lib>/models/best.xml
    weights_path: <lib>/models/best.bin
    is_encrypted: false
dump_folder: <lib>/dump
)yaml";

const char* const kHumanDetection = R"yaml(# Human detection
human_detector_type: "human_detector_yolov8"
human_detector_yolov8:
  width: 480
  height: 640
  channels: 3
  batch_size: 1
  confidence_threshold: 0.5
  iou_threshold: 0.45
  dnn_file_path: none
  num_outputs: 6300
  snpe_config:
    input_layer_name: images
    native_library_dir: /data/algo/dsp/lib
keyboard_model:
  type: V1_EVT
filter_by_distance_threshold_meters: 2.5
keypoint_confidence_threshold: 0.25
use_shoulder_center: false
ear_distance_meters: 0.16
multi_object_tracker:
  max_distance: 0.15
  best_track_hysteresis: 0.200000003
  bb_iou_threshold: 0.200000003
  unconfirmed_time_sec: 0.033
  object_tracker_bbox_min_percent_in_frame: 0.8
  single_track_params:
    missed_slope: 0.065
    hits_slope: 0.150000006
    t_since_update_slope: 0.00033
    max_missed_attempts_new_state: 4
    track_threshold: 0.699999988
    lost_threshold: 0.600000024
    idle_in_fov_lost_threshold: 0.0500000007
    remove_threshold: 0.0500000007
    use_kalman: false
    kalman_score_slope: 0.1
    static_score_threshold: 0.85
    localizations_buffer_size: 256
    kalman_filter_params:
      sigma_initial_pos_noise: 0.0002
      max_prediction_time_seconds: 0.25
      acceleration_timestamp_delta_seconds: 0.005
      sigma_pos_noise: 0.0002
      sigma_acc_noise: 0.05
      sigma_initial_vel_noise: 0.0002
)yaml";

const char* const kRecorder = R"yaml(# Sensor and camera recorder
enabled_sensors:
  - headpose
  - headset_imu
  - headset_imu_calibration
  - headset_mag
  - keyboard_uncalibrated_gyro
  - keyboard_uncalibrated_acc
  - keyboard_uncalibrated_mag
  - left_right_camera
logcat_recorder:
  logcat_params: "-b all"
  logcat_file_path: logcat.txt
  logcat_from_recording_start: true
sensors:
  headpose:
    csv_path: Headpose.csv
    header: [PositionX, PositionY, PositionZ, RotationX, RotationY, RotationZ, RotationW, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
    sensor_location: default
  headset_imu:
    csv_path: IMU.csv
    header: [GyroscopeX, GyroscopeY, GyroscopeZ, AccelerometerX, AccelerometerY, AccelerometerZ, MagnetometerX, MagnetometerY, MagnetometerZ, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
    sensor_location: default
  headset_imu_calibration:
    csv_path: ImuCalibration.csv
    header: [LinearVelocityX, LinearVelocityY, LinearVelocityZ, AngularVelocityX, AngularVelocityY, AngularVelocityZ, AccBiasX, AccBiasY, AccBiasZ, GyroBiasX, GyroBiasY, GyroBiasZ, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
    sensor_location: default
  headset_mag:
    csv_path: MAG.csv
    header: [MagnetometerX, MagnetometerY, MagnetometerZ, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
    sensor_location: default
  keyboard_uncalibrated_gyro:
    csv_path: UncalibratedGyro.csv
    header: [X, Y, Z, BiasX, BiasY, BiasZ, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
    sensor_location: default
  keyboard_uncalibrated_acc:
    csv_path: UncalibratedAcc.csv
    header: [X, Y, Z, BiasX, BiasY, BiasZ, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
    sensor_location: default
  keyboard_uncalibrated_mag:
    csv_path: UncalibratedMag.csv
    header: [X, Y, Z, BiasX, BiasY, BiasZ, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
    sensor_location: default
  left_right_camera:
    # The client supplies the public key's path.
    quorvane_encryption_key: "<lib>/keys/quorvane-public-key.pem"
    camera_sync:
      max_queue_size: 4
      max_time_diff_ns: 10000000 # 10 ms
    left_camera:
      camera: left
      image_recorder_enabled: false
      video_recorder_enabled: true
      processing_queue_size: 100
      processing_wait_time_for_flushing_queue_ms: 1000
      csv_recorder:
        csv_path: LeftCam/metadata.csv
        header: [Width, Height, Format, Gain, ExposureTime, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
        sensor_location: left
      image_recorder:
        path_for_recorded_images: LeftCam/Images.bin
      video_recorder:
        video_recorder_type: ffmpeg
        path_for_recorded_video: LeftCam/Video.mp4
        path_to_ffmpeg: <lib>
        codec: libx264
        pixel_format: gray
        log_level: error
        crf: 23
        fps: 30
        width: 480
        height: 640
    right_camera:
      camera: right
      image_recorder_enabled: false
      video_recorder_enabled: true
      processing_queue_size: 100
      processing_wait_time_for_flushing_queue_ms: 1000
      csv_recorder:
        csv_path: RightCam/metadata.csv
        header: [Width, Height, Format, Gain, ExposureTime, OriginalTimestampNano, TimestampMicros, OriginalFrameID, UnityFrameID]
        sensor_location: right
      image_recorder:
        path_for_recorded_images: RightCam/Images.bin
      video_recorder:
        video_recorder_type: ffmpeg
        path_for_recorded_video: RightCam/Video.mp4
        path_to_ffmpeg: <lib>
        codec: libx264
        pixel_format: gray
        log_level: error
        crf: 23
        fps: 30
        width: 480
        height: 640
output_path: recorder_results
)yaml";

}  // namespace Ombrivance::Config::Embedded
