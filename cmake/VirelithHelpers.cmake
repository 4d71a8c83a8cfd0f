# Shared build rules for our own targets.

set(VL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VL_WERROR)
  list(APPEND VL_WARNINGS -Werror)
endif()

# Debug sections compressed: test executables each link the static cores,
# and uncompressed they fill gigabytes.
# (mingw's PE linker has no such option.)
include(CheckCXXCompilerFlag)
if(NOT WIN32)
  check_cxx_compiler_flag(-gz VL_HAS_GZ)
endif()
if(VL_HAS_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(VL_SANITIZE)
  add_compile_options(-fsanitize=${VL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VL_SANITIZE})
endif()

# vl_target_defaults(<target>): warnings for code we write.
function(vl_target_defaults target)
  target_compile_options(${target} PRIVATE ${VL_WARNINGS})
endfunction()

# A plug-in a host loads at run time exports only its interface (cmake/plugin-exports.map), so that
# its last unload unmaps it, as a DLL's does.
function(vl_plugin_exports target)
  if(NOT WIN32)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/plugin-exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/plugin-exports.map)
  endif()
endfunction()

# The programs of the tests of code that runs threads of its own (queues, monitors, pipes, message
# loops, child programs with reader threads). CI builds this target and runs the tests labelled
# "threaded" under ThreadSanitizer; `scripts/test.sh tsan` runs the whole suite.
add_custom_target(threaded_tests)

# vl_add_test(<name> SOURCES ... LIBS ... [THREADED | NOT_THREADED "<reason>"] [WORKDIR dir] [LABELS ...]
#             [TIMEOUT s])
# One GoogleTest executable, registered with CTest under <name>. THREADED: see vl_threaded_test;
# NOT_THREADED: see vl_not_threaded_test. Its *_test.cpp sources are what cmake/ThreadedTests.cmake
# reads for the threads they start.
function(vl_add_test name)
  cmake_parse_arguments(T "THREADED" "WORKDIR;TIMEOUT;NOT_THREADED" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  vl_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_WORKDIR)
    set(T_WORKDIR ${CMAKE_BINARY_DIR}/tests)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${T_WORKDIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(VL_SANITIZE MATCHES "thread")
    # Under ThreadSanitizer programs run several times slower; the limit guards against hangs only.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  vl_isolate_sim_root(${name})
  set(test_sources)
  foreach(src ${T_SOURCES})
    if(src MATCHES "_test\\.cpp$")
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND test_sources ${src})
    endif()
  endforeach()
  file(RELATIVE_PATH declared_in ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  set_property(GLOBAL APPEND PROPERTY VL_TESTS ${name})
  set_property(GLOBAL PROPERTY VL_TEST_SOURCES_${name} ${test_sources})
  set_property(GLOBAL PROPERTY VL_TEST_DECLARED_IN_${name} ${declared_in})
  if(T_THREADED)
    vl_threaded_test(${name})
  endif()
  if(DEFINED T_NOT_THREADED OR "NOT_THREADED" IN_LIST T_KEYWORDS_MISSING_VALUES)
    vl_not_threaded_test(${name} "${T_NOT_THREADED}")
  endif()
endfunction()

# vl_threaded_test(<test>): the test, declared just before in the same folder, gets the label
# "threaded" and its program (of the same name) joins the target threaded_tests. A name that is
# no test stops the configure, so a renamed test cannot drop out of CI's ThreadSanitizer stage.
function(vl_threaded_test name)
  if(NOT TEST ${name} OR NOT TARGET ${name})
    message(FATAL_ERROR "vl_threaded_test: ${name} is no test of ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_property(not_threaded GLOBAL PROPERTY VL_NOT_THREADED_${name} SET)
  if(not_threaded)
    message(FATAL_ERROR "vl_threaded_test: ${name} is declared NOT_THREADED too")
  endif()
  set_property(GLOBAL PROPERTY VL_THREADED_${name} TRUE)
  set_property(TEST ${name} APPEND PROPERTY LABELS threaded)
  add_dependencies(threaded_tests ${name})
endfunction()

# vl_not_threaded_test(<test> "<reason>"): the test starts threads, but only as part of its harness
# (a thread that holds a blocking call while the test moves the manual clock, a fresh thread run
# alone and joined at once): the code under test never runs on two threads at once, so CI's
# ThreadSanitizer stage leaves it out. The reason, a few words, says why.
function(vl_not_threaded_test name reason)
  if(NOT TEST ${name} OR NOT TARGET ${name})
    message(FATAL_ERROR "vl_not_threaded_test: ${name} is no test of ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT reason MATCHES "[^ ] +[^ ]")
    message(FATAL_ERROR "vl_not_threaded_test: ${name} needs a reason of a few words, not '${reason}'")
  endif()
  get_property(threaded GLOBAL PROPERTY VL_THREADED_${name})
  if(threaded)
    message(FATAL_ERROR "vl_not_threaded_test: ${name} is declared THREADED too")
  endif()
  set_property(GLOBAL PROPERTY VL_NOT_THREADED_${name} "${reason}")
endfunction()

# vl_isolate_sim_root(<test>...): each test keeps the stand-in's machine state (displays, window
# table, registry, pipes) in a sim root of its own, so tests that CTest runs side by side do not
# change each other's desktop. A test may still make its own root (testsupport::ScopedSimRoot).
# Kept apart from ENVIRONMENT, which tests set for their own variables.
function(vl_isolate_sim_root)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "W32SIM_ROOT=set:${CMAKE_BINARY_DIR}/sim-roots/${t}")
  endforeach()
endfunction()

# vl_add_tests_glob(<prefix> <dir> LIBS ... [THREADED <stem> ...] [NOT_THREADED <stem> "<reason>" ...]
#                   [NEEDS <stem>:<target>[=<MACRO>] ...]):
# one test executable per <dir>/*_test.cpp. THREADED names the tests <stem>_test of threaded code
# (vl_threaded_test); NOT_THREADED, each with its reason, those that start threads only as part of
# their harness (vl_not_threaded_test); a test that starts threads is in one of the two
# (cmake/ThreadedTests.cmake), and a stem that <dir> does not hold stops the configure. NEEDS names
# a program or library the test <stem>_test runs or loads: it is built before the test, and with
# =<MACRO> the test sees its path as MACRO. The target may be defined by a component that comes later.
function(vl_add_tests_glob prefix dir)
  cmake_parse_arguments(T "" "" "LIBS;EXTRA_SOURCES;NEEDS;THREADED;NOT_THREADED" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    vl_add_test(${prefix}_${stem} SOURCES ${src} ${T_EXTRA_SOURCES} LIBS ${T_LIBS})
    string(REGEX REPLACE "_test$" "" short ${stem})
    set_property(GLOBAL PROPERTY VL_TEST_STEM_${prefix}_${stem} ${short})
  endforeach()
  foreach(stem ${T_THREADED})
    if(NOT TARGET ${prefix}_${stem}_test)
      message(FATAL_ERROR "vl_add_tests_glob: THREADED names ${prefix}_${stem}_test, which ${dir} does not hold")
    endif()
    vl_threaded_test(${prefix}_${stem}_test)
  endforeach()
  list(LENGTH T_NOT_THREADED n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "vl_add_tests_glob: NOT_THREADED takes pairs <stem> \"<reason>\" (${T_NOT_THREADED})")
  endif()
  set(i 0)
  while(i LESS n)
    list(GET T_NOT_THREADED ${i} stem)
    math(EXPR i "${i} + 1")
    list(GET T_NOT_THREADED ${i} reason)
    math(EXPR i "${i} + 1")
    if(NOT TARGET ${prefix}_${stem}_test)
      message(FATAL_ERROR "vl_add_tests_glob: NOT_THREADED names ${prefix}_${stem}_test, which ${dir} does not hold")
    endif()
    vl_not_threaded_test(${prefix}_${stem}_test "${reason}")
  endwhile()
  foreach(need ${T_NEEDS})
    if(NOT need MATCHES "^([A-Za-z0-9_]+):([A-Za-z0-9_.-]+)(=([A-Z0-9_]+))?$")
      message(FATAL_ERROR "vl_add_tests_glob: NEEDS entry '${need}' is not <stem>:<target>[=<MACRO>]")
    endif()
    set(test ${prefix}_${CMAKE_MATCH_1}_test)
    set(target ${CMAKE_MATCH_2})
    set(macro ${CMAKE_MATCH_4})
    if(NOT TARGET ${test})
      message(FATAL_ERROR "vl_add_tests_glob: NEEDS names ${test}, which ${dir} does not hold")
    endif()
    add_dependencies(${test} ${target})
    if(macro)
      target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    endif()
  endforeach()
endfunction()

# vl_add_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with VL_FUZZ. The
# project libraries in LIBS get coverage instrumentation too, or libFuzzer would see only the
# target's own file and not the code under test. Seeds: <dir>/corpus/<target file stem>/ beside
# the target's source (scripts/fuzz.sh passes them).
function(vl_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VL_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  foreach(lib ${F_LIBS})
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(instrumented ${lib} VL_FUZZ_INSTRUMENTED)
      if(NOT imported AND NOT instrumented)
        target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
        set_target_properties(${lib} PROPERTIES VL_FUZZ_INSTRUMENTED ON)
      endif()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY VL_FUZZ_TARGETS ${name})
endfunction()

# vl_add_bench(<name> SOURCES ... LIBS ...)
function(vl_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VL_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  vl_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vl_product_unit(<target>...): a deliverable's own code. In the windows preset it finds a
# <windows.h> that stops the build first (cmake/windows/product-include), so that neither it nor a
# third-party header it includes brings the SDK's macros in (cmake/ProductSources.cmake checks
# the includes it writes itself at configure time).
function(vl_product_unit)
  if(NOT WIN32)
    return()
  endif()
  foreach(t ${ARGN})
    target_include_directories(${t} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/cmake/windows/product-include)
  endforeach()
endfunction()

# vl_utf8_program(<target>...): a program of the windows preset runs with UTF-8 as its code page
# (the stand-in's CP_ACP), through its manifest.
function(vl_utf8_program)
  if(NOT WIN32)
    return()
  endif()
  foreach(t ${ARGN})
    target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/windows/utf8.rc)
  endforeach()
endfunction()
