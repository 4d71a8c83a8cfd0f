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
set(failures 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  set(root ${WORK}/tree)
  file(REMOVE_RECURSE ${root})
  get_filename_component(dir ${root}/paneforge/src/${file} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${root}/paneforge/src/${file} "${line}\n")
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
