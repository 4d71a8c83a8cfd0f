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
include(${CMAKE_CURRENT_LIST_DIR}/CheckCases.cmake)
