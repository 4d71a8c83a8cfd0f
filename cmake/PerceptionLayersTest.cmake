# The perception layer check on trees of its own: each case is one file and whether the check passes.
#   cmake -DCHECK=<PerceptionLayers.cmake> -DWORK=<scratch folder> -P PerceptionLayersTest.cmake
set(cases
  "perception/observability/kpi/a.cpp|#include \"algorithms/kpi/kpi_records.h\"|fail"
  "perception/observability/metrics/b.cpp|#include \"pipeline/cv_pipeline/impl/serialization.h\"|fail"
  "perception/observability/c.h|#  include \"geometry/pose.h\"|fail"
  "perception/geometry/debug_drawing/d.h|#include \"dnn_framework/yolov8/utils/utils.h\"|fail"
  "perception/dnn_framework/anonymizer/e.h|#include \"algorithms/scene_classification/x.h\"|fail"
  "perception/tools/video_encoder/f.h|#include \"algorithms/anonymizer/anonymizer.h\"|fail"
  "perception/data_collection/g.cpp|#include \"algorithms/user_state_detection/impl/user_state_detection.h\"|fail"
  "perception/algorithms/kpi/h.cpp|#include \"observability/kpi/kpi_logger.h\"|pass"
  "perception/tools/video_encoder/i.h|#include \"dnn_framework/anonymizer/anonymizer.h\"|pass"
  "perception/data_collection/j.h|#include \"dnn_framework/anonymizer/anonymizer.h\"|pass"
  "perception/observability/k.h|#include \"tools_settings.h\"|pass"
  "perception/tests/observability_kpi_test.cpp|#include \"algorithms/kpi/kpi_records.h\"|pass")
include(${CMAKE_CURRENT_LIST_DIR}/CheckCases.cmake)
