# What product code may include, checked over every deliverable's sources (tests, fuzz targets and
# benchmarks aside) when the build is configured:
# - never the platform's control side (w32/ctl/), which only tests and simulation programs use;
# - never <windows.h> or another Windows SDK header, nor a third-party header known to pull one in:
#   their macros (ERROR_SUCCESS, TRUE, INFINITE, HKEY_LOCAL_MACHINE …) collide with the w32 names.
#   The one exception is the unit that keeps Boost.Asio behind Vigilor's executor.
# The windows preset also compiles product units with a <windows.h> that stops the build, which
# catches what a third-party header pulls in unseen (vl_product_unit).
# Also runs as a script on a tree of its own (cmake -P, from that tree), as its test does.
if(CMAKE_SCRIPT_MODE_FILE)
  set(VL_GLOB_DEPENDS)
else()
  set(VL_GLOB_DEPENDS CONFIGURE_DEPENDS)
endif()
set(VL_SYSTEM_SOURCES)
foreach(deliverable support paneforge perception virtual-display-driver vigilor cleanup-tool still-card desktop-app)
  set(root ${CMAKE_SOURCE_DIR}/${deliverable})
  file(GLOB_RECURSE found RELATIVE ${root} ${VL_GLOB_DEPENDS}
    ${root}/*.cpp ${root}/*.c ${root}/*.h ${root}/*.hpp)
  list(FILTER found EXCLUDE REGEX "^(.*/)?(tests|fuzz|bench)/")
  list(TRANSFORM found PREPEND ${root}/)
  list(APPEND VL_SYSTEM_SOURCES ${found})
endforeach()

set(VL_WINDOWS_HEADER_UNITS ${CMAKE_SOURCE_DIR}/vigilor/src/executor.cpp)
set(VL_WINDOWS_HEADERS_REGEX
  "#[ \t]*include[ \t]*[<\"]([Ww]indows|winsock2?|ws2tcpip|winnt|winbase|winuser|winreg|winsvc|cfgmgr32|setupapi|shlobj|objbase|combaseapi|dbghelp|d3d1[12]|dxgi[0-9_]*|dwmapi|psapi|tlhelp32|userenv|wtsapi32|sddl|aclapi|powrprof|avrt|pdh|hidsdi|wbemidl)\\.h[>\"]")
set(VL_WINDOWS_PULLING_REGEX
  "#[ \t]*include[ \t]*[<\"](boost/asio[/.]|boost/winapi/|boost/process[/.]|spdlog/.*-inl\\.h|spdlog/details/(windows_include|tcp_client-windows|udp_client-windows)\\.h|spdlog/sinks/(stdout_sinks|win_eventlog_sink)\\.h)")

foreach(src ${VL_SYSTEM_SOURCES})
  file(STRINGS ${src} hits REGEX "#[ \t]*include[ \t]*[<\"]w32/ctl/")
  if(hits)
    message(FATAL_ERROR "${src} includes the platform control side")
  endif()
  list(FIND VL_WINDOWS_HEADER_UNITS ${src} exempt)
  if(exempt GREATER -1)
    continue()
  endif()
  file(STRINGS ${src} hits REGEX "${VL_WINDOWS_HEADERS_REGEX}")
  if(hits)
    message(FATAL_ERROR "${src} includes a Windows SDK header (${hits}); product code calls w32::")
  endif()
  file(STRINGS ${src} hits REGEX "${VL_WINDOWS_PULLING_REGEX}")
  if(hits)
    message(FATAL_ERROR "${src} includes a header that pulls in <windows.h> (${hits})")
  endif()
endforeach()
