// Built-in default documents, part two: screen tracking and user-state detection.
#include "config/embedded_configs_table.h"

namespace Ombrivance::Config::Embedded {

const char* const kScreenTracking = R"yaml(# Screen tracking
image_preprocess:
  enabled: false
  flip_vertical: false
  debayer_code: -1
  rotate_to_portrait: false
  dnn_width: 480
  dnn_height: 640
  pad_value: 114
screen_detector_type: "screen_detector_yolov8"
screen_detector_yolov8:
  confidence_threshold: 0.8
  iou_threshold: 0.45
  num_classes: 1
  num_keypoints: 30
  openvino_config:
    device: NPU
    model_path: yolov8-npu.xml
motion_detector:
  enabled: false
  position_threshold_m_entry: 0.02
  angular_dist_threshold_deg_entry: 0.1
  position_threshold_m_exit: 0.04
  angular_dist_threshold_deg_exit: 5.0
  position_ema_alpha_entry: 0.25
  orientation_ema_alpha_entry: 0.25
  delta_ema_alpha: 0.3
display_image_process:
  display_image_args:
    - "<lib>/still-card-test-image.png"
    - "Virelith Screen"
  display_image_exe: "<lib>/still-card.exe"
time_to_decrease_fps_milli: 2000.0
fps_for_static: 4.0
fps_for_moving: 60.0
radial_distortion_threshold: 0.82
filter_by_distance_threshold_meters: 2.5
min_localization_score_static: 0.91
min_localization_score_moving: 0.91
max_distance_to_screen_m: 1.3
nominal_distance_to_screen_m: 0.8
multi_object_tracker:
  max_distance: 0.4
  best_track_hysteresis: 0.200000003
  bb_iou_threshold: 0.200000003
  unconfirmed_time_sec: 0.033
  object_tracker_bbox_min_percent_in_frame: 0.8
  single_track_params:
    missed_slope: 0.005
    hits_slope: 0.150000006
    t_since_update_slope: 0.00033
    max_missed_attempts_new_state: 4
    track_threshold: 0.699999988
    lost_threshold: 0.600000024
    idle_in_fov_lost_threshold: 0.0500000007
    remove_threshold: 0.0500000007
    use_kalman: false
    track_rotation: true
    kalman_score_slope: 0.1
    static_score_threshold: 0.94
    localizations_buffer_size: 256
    kalman_filter_params:
      sigma_initial_pos_noise: 0.0002
      max_prediction_time_seconds: 0.25
      acceleration_timestamp_delta_seconds: 0.005
      sigma_pos_noise: 0.0002
      sigma_acc_noise: 0.05
      sigma_initial_vel_noise: 0.0002
detection_confidence_threshold: 0.91
detection_confidence_threshold_ap: 0.91
run_single_camera: true
localization_fps: 31.0
pose_estimation:
  localization_method: "KeypointLocalization"
  pose_estimation_type: "pnp"
  nominal_distance_to_object: 0.8
  max_distance_to_object: 1.3
  min_localization_score: 0.91
  validate_pose_right_left_difference: false
  score_calculation:
    r_dist_th: 23.0
    max_localization_distance: 1.3
    min_object_size_pixels: 5
    score_control_const: 0.015
  pnp:
    use_ransac: true
    min_localization_points: 18
    min_keypoints_confidence_th: 0.95
    iterations_count: 100
    reprojection_error: 0.5 # pixels
    use_extrinsic_guess: false
    confidence: 0.99
    flags: 0 # iterative PnP; 6 would be IPPE
eval_params:
  translation_confidence_threshold: 0.3
  rotation_confidence_threshold: 0.9
  moving_avg_size: 6
  moving_avg_size_is_static: 24
  min_std_gt_static: 0.004
  jitter_avg_use_median: true
  spike_translation_th: 0.03
  spike_rotation_th: 5.0
  translation_accuracies: [0.015, 0.030]
  recall_values_for_ap: [0.5, 0.7, 0.9]
  translation_accuracy_to_test: 0.030
  recall_value_to_test: 0.7
  detection_confidence_th: 0.4
  detection_iou_threshold: 0.5
  detection_min_box_size: 3
  localization_valid_threshold_mm: 4000
  translation_success_th_mm: 15.0
  rotation_success_th_deg: 1.0
  eval_fps: 20.0
)yaml";

const char* const kUserStateDetection = R"yaml(# User-state detection
on_device_config_path: /sdcard/user_state_detection/override_config.yaml
headset_dof_mode: 6DOF
output_path: none
ap_detector:
  ap_detection_speed_threshold: 2.2
otg_detector:
  otg_headpose_entry_speed_threshold: 0.50
  otg_headpose_exit_speed_threshold: 0.25
  otg_detection_entry_averaging_time_seconds: 1.0
  otg_detection_exit_averaging_time_seconds: 5.0
  sampling_frequency_hrz: 30.0
velocity_estimator_type: LocationBasedVelocityEstimator
lowpass_velocity_estimator_type: IMUBasedVelocityEstimator
velocity_estimator:
  resampling_frequency_hrz: 30.0
scene_classifier:
  iou_threshold: 0.45
  confidence_threshold: 0.7
  other_class_confidence_threshold: 0.01
  num_classes: 6
  num_keypoints: 0
  classes: [airplane, bus, car, lightrail, other, railway]
  openvino_config:
    model_path: ""
    device: "NPU"
lowpass_velocity_estimator:
  imu_buffer_length: 256
  max_imu_interval_seconds: 0.01
  use_smoothing: true
  integration_buffer_window_seconds: 90.0
  resampling_frequency_hrz: 300.0
  # Fifth-order Butterworth low-pass, cut-off 0.25 Hz at 300 Hz
  A: [1., -4.983055993340066, 9.932367434324206, -9.898765592809815, 4.932652858428808, -0.9831987065992305]
  B: [1.2194633249068201e-13, 6.0973166245341012e-13, 1.2194633249068202e-12, 1.2194633249068202e-12, 6.0973166245341012e-13, 1.2194633249068201e-13]
enable_ap_failure_detection: true
ap_failure_detection:
  output_path: "./output"
  public_key_path: "<lib>/keys/quorvane-public-key.pem"
  anonymizer:
    face_detector_config:
      model_path: "<lib>/models/openvino/face-detection/yolov11s-face.xml"
      weights_path: "<lib>/models/openvino/face-detection/yolov11s-face.bin"
      device: "NPU"
      num_classes: 80
      num_keypoints: 0
      classes: [person]
      confidence_threshold: 0.5
      iou_threshold: 0.45
      log_dir_path: "./logs/anonymizer"
    text_detector_config:
      model_path: "<lib>/models/openvino/text-detection/yolov11s-text.xml"
      weights_path: "<lib>/models/openvino/text-detection/yolov11s-text.bin"
      device: "NPU"
      num_classes: 1
      num_keypoints: 0
      classes: [text]
      confidence_threshold: 0.5
      iou_threshold: 0.45
      log_dir_path: "./logs/anonymizer"
)yaml";

}  // namespace Ombrivance::Config::Embedded
