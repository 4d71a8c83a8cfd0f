// Built-in default documents, part three: documents carried for components outside this build.
#include "config/embedded_configs_table.h"

namespace Ombrivance::Config::Embedded {

const char* const kMetricsCollector = R"yaml(# Metrics collector
collect_interval_sec: 2
metrics_to_console_enabled: false
android_tag: "perception-metrics"
file_sink:
  metrics_to_file_enabled: true
  metrics_file_path: "metrics.txt"
)yaml";

const char* const kBackgroundRemoval = R"yaml(# Background removal
model_name: null
model_name_landscape: "20230301_selfie_segmenter_landscape.tflite"
model_name_square: "20230301_selfie_segmenter.tflite"
segmentation_type: "VIDEO"
fps: null
use_binary_mask: false
input_size: null
input_size_square: [256, 256]
input_size_landscape: [144, 256]
apply_bilateral_filter: true
confidence_threshold: 0
power_value: 2.0
prev_factor: 0.0
min_frame_prev_factor: 10
bilateral_filter_sigma_color: 20.0
bilateral_filter_sigma_space_factor: 5.0
feathering_intensity: 0.75
feathering_kernel_size: 10
output_size: [720, 1280, 3]
)yaml";

const char* const kPlaceId = R"yaml(# Place identification
classifier_path: models/classifier_RandomForest_6Spaces.pkl
train_bssids_path: models/bssid_list.csv
known_places_enum_path: algo_common/algo_common/utils/places_id.yaml
frame_diff_to_match_in_video: 3
min_confidence: 0.3
min_num_matched_bssids: 3
)yaml";

const char* const kMapLocalization = R"yaml(# Map localization
map_localizer:
  heatmap_width: 80
  heatmap_height: 60
  heatmap_factor: 8
  pose_estimation_implementation: pnp
  min_num_inliers: 8
  max_correction_rate: 0.005
  num_successful_localizations: 16
  aggregating_method: "slerp"
pnp:
  iterations_count: 200
  reprojection_error: 12.0
  use_extrinsic_guess: false
  confidence: 0.99
  flags: 0
superpoint_detector:
  batch_size: 1
  width: 640
  height: 480
  channels: 1
  dnn_file_path: none
  snpe_config:
    input_layer_name: input
    native_library_dir: /data/algo/dsp/lib
    enable_snpe_logger: false
    user_buffer: true
on_device_config_path: /sdcard/map_localization/override_config.yaml
)yaml";

const char* const kKeyboardRotationTracking = R"yaml(# Keyboard rotation tracking
keyboard_detector_yolov5:
  confidence_threshold: 0.7
keyboard_keypoints_detector:
  confidence_threshold: 0.5
pose_estimation:
  pose_estimation_type: "pnp"
  pnp:
    min_localization_points: 7
    min_keypoints_confidence_th: 0.5
sensor_tracker:
  update_yaw_calibration_between_localizations: true
  tracker_yaw_correction_rate: 0.01
  average_last_rotations_s: 0.0
  tracker_max_yaw_calibration_time_s: 100
  min_yaw_correction_score: 0.3
  acceleration_EMA_alpha: 0.2
  acceleration_norm_penalty_factor: 2
  acceleration_norm_noise_threshold: 0.15
  max_acceleration_penalty: 1
rotation_tracker:
  rig_t_screen: [0.0, 0.4, 0.0] # right, down, forward in metres
  init_with_default_pose: true
  max_rotation_confidence_for_localization: 1.01
  keep_only_yaw: true
  plot_only_yaw: true
  run_calibrate_keyboard_yaw: true
  run_update_scores_by_angle: true
)yaml";

const char* const kKeyboardTrackingEa = R"yaml(# Keyboard tracking (early access)
keyboard_detector_type: "keyboard_detector_yolov5"
keyboard_detector_yolov5:
  width: 320
  height: 256
  channels: 3
  batch_size: 2
  max_output: 1
  keyboard_class: 1
  confidence_threshold: 0.7
  confidence_threshold_before_nms: 0.3
  dnn_file_path: none
  iou_criteria: 0.45
  anchor_x: [10, 16, 33, 30, 62, 59, 116, 156, 373]
  anchor_y: [13, 30, 23, 61, 45, 119, 90, 198, 326]
  filter_size_x: [40, 20, 10]
  filter_size_y: [32, 16, 8]
  num_filters: [3840, 960, 240]
  snpe_config:
    input_layer_name: images
    native_library_dir: /data/algo/dsp/lib
keyboard_keypoints_detector:
  batch_size: 2
  confidence_threshold: 0.850000024
  width: 192
  height: 256
  channels: 3
  mean: [0.3449, 0.3449, 0.3449]
  std: [0.2469, 0.2469, 0.2469]
  dnn_file_path: none
  snpe_config:
    input_layer_name: input.1
    native_library_dir: /data/algo/dsp/lib
pose_estimation:
  max_t_distance_left_right: 1.0 # m
  max_r_distance_left_right: 15.0 # degrees
bounding_box_min_score_prior: 0.85
detect_bbox_time_threshold_ms: 120
bounding_box_score_no_valid_pose: 0.00001
detection_percent_margin: 0.15
pose_prior_bbox_min_percent_in_frame: 0
nominal_distance_left_right_pixels: [48.72056917, 28.08516748]
)yaml";

const char* const kKeyboardTrackingV1 = R"yaml(# Keyboard tracking, first keyboard revision
keyboard_detector_type: "keyboard_detector_yolov8_v1"
keyboard_detector_yolov8_v1:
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
multi_object_tracker:
  max_distance: 0.40
  single_track_params:
    missed_slope: 0.00055
    static_score_threshold: 0.97
pose_estimation:
  pnp:
    min_keypoints_confidence_th: 0.85
  rotation_based_pose_estimation:
    min_keypoints_confidence_th: 0.85
sensor_tracker:
  tracker_yaw_correction_rate: 0.005
  min_yaw_correction_score: 0.9
localization_chooser:
  localization_confidence_hysteresis: 0.5
  max_distance_for_merge_localizations: 0.30
  nominal_distance_to_object: 0.8
  max_distance_to_object: 1.315
)yaml";

const char* const kKeyboardTracking = R"yaml(# Keyboard tracking
keyboard_detector_type: None
detection_confidence_threshold: 0.85
detection_confidence_threshold_ap: 0.85
run_single_camera: true
localization_fps: 31.0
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
    use_kalman: true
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
pose_estimation:
  localization_method: "KeypointLocalization"
  pose_estimation_type: "pnp"
  validate_pose_right_left_difference: false
  min_localization_score: 0.7
  score_calculation:
    max_localization_distance: 1.7
    r_dist_th: 23.0
    min_object_size_pixels: 5
    score_control_const: 0.043
  pnp:
    min_localization_points: 7
    min_keypoints_confidence_th: 0.5
    iterations_count: 100
    reprojection_error: 8.0
    use_extrinsic_guess: false
    confidence: 0.99
    flags: 6
  rotation_based_pose_estimation:
    min_localization_points: 7
    min_keypoints_confidence_th: 0.5
    optimization_type: ransac
    ransac_params:
      ransac_max_iterations: 30
      residual_inlier_threshold_pixels: 12.0
      random_seed: 0
      ransac_min_sample_points: 3
      ransac_min_validation_points: 2
dump_folder: none
skip_frame_heuristic: true
session_name: "realtime"
collect_kpis: false
serial_number_path: /sdcard/keyboard_tracking/serial_number.txt
keyboard_calibration_path: /sdcard/keyboard_tracking/keyboard_calibration.yaml
on_device_config_path: /sdcard/keyboard_tracking/override_config.yaml
keyboard_tracker_type: OnDeviceSSD300KeyboardTracker
python_running_frame_rate_ms: 30
use_motion_detector: true
yaw_correction_time_threshold_ms: 0
accel_buffer_length: 256
rotations_buffer_length: 256
keyboard_model:
  type: Autodetect
sensor_reader:
  type: Android
sensor_tracker:
  update_yaw_calibration_between_localizations: false
  update_yaw_calibration_between_localizations_ap: true
  tracker_yaw_correction_rate: 0.05
  tracker_yaw_correction_rate_ap: 0.05
  average_last_rotations_s: 0.0
  tracker_max_yaw_calibration_time_s: 100000
  tracker_max_yaw_calibration_time_s_ap: 100
  min_yaw_correction_score: 0.75
  min_yaw_correction_score_ap: 0.75
  acceleration_EMA_alpha: 0.2
  acceleration_norm_penalty_factor: 0.0
  acceleration_norm_penalty_factor_ap: 2
  acceleration_norm_noise_threshold: 0.05
  acceleration_norm_noise_threshold_ap: 0.15
  max_acceleration_penalty: 0
  max_acceleration_penalty_ap: 1
  min_angle_to_imu_rotation_deg: 2.0
  max_angle_to_imu_rotation_deg: 15.0
  use_calibrated_yaw_to_filter_localizations: false
  motion_detector:
    abrupt_movement_vertical_accel_activation_threshold: 4.0
    rotational_speed_threshold_degrees: 1.5
    rotational_speed_alpha: 0.03
  ahrs:
    linear_accel_threshold_mpss: 0.98
native_library_dir: /data/algo/dsp/lib
rotation_tracker:
  init_with_default_pose: true
  run_calibrate_keyboard_yaw: true
  run_update_scores_by_angle: true
  ap_translation_is_zero: true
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
clear_ml:
  project_name: '20230221_Localization_Experiments'
  connect_name: "keyboard_tracking_config"
)yaml";

}  // namespace Ombrivance::Config::Embedded
