# The engine's include-direction check on trees of its own: each case is one file and whether the
# check passes.
#   cmake -DCHECK=<EngineLayers.cmake> -DWORK=<scratch folder> -P EngineLayersTest.cmake
set(cases
  "capture/a.cpp|#include \"windows/window.h\"|fail"
  "capture/b.h|#  include \"desktop_state/window_layout_manager.h\"|fail"
  "windows/c.cpp|#include \"desktop_state/windows_state_restorer.h\"|fail"
  "kernel/d.h|#include \"plugin/engine.h\"|fail"
  "kernel/d.cpp|#include \"windows/window.h\"|fail"
  "kernel/e.h|#include \"desktop_state/desktop_state.h\"|fail"
  "common/d.cpp|#include \"kernel/components.h\"|fail"
  "input/d.cpp|#include \"plugin/instance.h\"|fail"
  "windows/e.cpp|#include \"capture/capture_factories.h\"|pass"
  "desktop_state/f.cpp|#include \"windows/window.h\"|pass"
  "plugin/g.cpp|#include \"desktop_state/window_layout_manager.h\"|pass"
  "capture/h.cpp|#include <windows/thing.h>|pass")
set(case_folder "paneforge/src/")
include(${CMAKE_CURRENT_LIST_DIR}/CheckCases.cmake)
