# Which way includes point between the perception library's folders, checked over its sources
# (tests, fuzz targets and benchmarks aside) when the build is configured. Each rule names a folder
# and the folders above it, which it must not include:
# - observability/ writes metrics and KPI rows; the records are made by the algorithms, and the
#   metrics collector's settings decode themselves, so it knows no tracker type and no pipeline;
# - geometry/ holds the detection records its debug drawing takes; the YOLOv8 models build on it;
# - dnn_framework/ (runners, the YOLOv8 models, the anonymizer) serves the algorithms, the
#   recorders' video encoder and the evidence handler;
# - tools/ and data_collection/ serve the algorithms (the screen tracker's brightness control,
#   the user-state detector's evidence).
# Also runs as a script on a tree of its own (cmake -P, from that tree), as its test does.
if(CMAKE_SCRIPT_MODE_FILE)
  set(pc_layers_depends)
else()
  set(pc_layers_depends CONFIGURE_DEPENDS)
endif()
set(pc_layers_root ${CMAKE_SOURCE_DIR}/perception)
set(pc_layer_rules
  "observability|algorithms data_collection geometry localization pipeline tools unity"
  "geometry|algorithms data_collection dnn_framework localization observability pipeline tools unity"
  "dnn_framework|algorithms data_collection pipeline tools unity"
  "tools|algorithms data_collection unity"
  "data_collection|algorithms tools unity")
foreach(rule ${pc_layer_rules})
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 above)
  string(REPLACE " " "|" above_regex "${above}")
  file(GLOB_RECURSE sources ${pc_layers_depends} ${pc_layers_root}/${folder}/*.h ${pc_layers_root}/${folder}/*.hpp
       ${pc_layers_root}/${folder}/*.cpp)
  foreach(src ${sources})
    file(STRINGS ${src} hits REGEX "#[ \t]*include[ \t]*\"(${above_regex})/")
    if(hits)
      message(FATAL_ERROR "${src} includes a folder above ${folder}/ (${hits}); perception's includes point down "
                          "(cmake/PerceptionLayers.cmake)")
    endif()
  endforeach()
endforeach()
