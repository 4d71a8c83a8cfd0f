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
set(failures 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  set(root ${WORK}/tree)
  file(REMOVE_RECURSE ${root})
  get_filename_component(dir ${root}/${file} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${root}/${file} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${CHECK} WORKING_DIRECTORY ${root} RESULT_VARIABLE rc
                  OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(got pass)
  else()
    set(got fail)
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "${file} with '${line}': ${got}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/tree)
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
