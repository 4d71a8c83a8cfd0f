# The windows preset's third-party code, from Debian 12 packages (scripts/install-deps.sh):
# nlohmann-json, Boost and fmt header-only from their -dev headers, spdlog compiled here from its
# headers (SPDLOG_COMPILED_LIB), GoogleTest built from the googletest package's sources.
# The cross compiler does not search /usr/include (it holds glibc's headers), so the few libraries
# are linked into a folder of their own that it searches instead.
find_package(Threads REQUIRED)

set(VL_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party/include)
file(MAKE_DIRECTORY ${VL_THIRD_PARTY_INCLUDE})
foreach(dir nlohmann boost fmt spdlog)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  if(NOT EXISTS ${VL_THIRD_PARTY_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${VL_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(vl_third_party_headers INTERFACE)
target_include_directories(vl_third_party_headers SYSTEM INTERFACE ${VL_THIRD_PARTY_INCLUDE})

add_library(nlohmann_json::nlohmann_json ALIAS vl_third_party_headers)
add_library(Boost::headers ALIAS vl_third_party_headers)

add_library(vl_fmt INTERFACE)
target_link_libraries(vl_fmt INTERFACE vl_third_party_headers)
target_compile_definitions(vl_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vl_fmt)

# Compiled, so that no unit that logs sees spdlog's inline sources (they include <windows.h>).
add_library(vl_spdlog STATIC ${CMAKE_SOURCE_DIR}/cmake/windows/spdlog.cpp)
target_link_libraries(vl_spdlog PUBLIC vl_fmt Threads::Threads)
target_compile_definitions(vl_spdlog PUBLIC SPDLOG_COMPILED_LIB)
add_library(spdlog::spdlog ALIAS vl_spdlog)

set(VL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian: googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${VL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
