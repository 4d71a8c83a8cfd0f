# The product-source check on trees of its own: each case is one file and whether the check passes.
#   cmake -DCHECK=<ProductSources.cmake> -DWORK=<scratch folder> -P ProductSourcesTest.cmake
set(cases
  "vigilor/src/a.cpp|#include <windows.h>|fail"
  "paneforge/src/b.h|#  include <Windows.h>|fail"
  "cleanup-tool/src/c.cpp|#include \"winsock2.h\"|fail"
  "vigilor/src/d.cpp|#include <boost/asio/post.hpp>|fail"
  "perception/e.cpp|#include <spdlog/sinks/stdout_sinks.h>|fail"
  "desktop-app/f.cpp|#include <spdlog/details/os-inl.h>|fail"
  "still-card/g.cpp|#include \"w32/ctl/window.h\"|fail"
  "vigilor/src/executor.cpp|#include <boost/asio/io_context.hpp>|pass"
  "vigilor/tests/h_test.cpp|#include <windows.h>|pass"
  "paneforge/src/i.cpp|#include <spdlog/sinks/rotating_file_sink.h>|pass"
  "paneforge/src/j.cpp|#include \"w32/window.h\"|pass")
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
