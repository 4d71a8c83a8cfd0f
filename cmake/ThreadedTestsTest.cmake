# The threaded-declaration check (cmake/ThreadedTests.cmake) on a project of its own: each case
# configures one folder of tests, declared by vl_add_tests_glob, and names what the configure
# prints when it must fail.
#   cmake -DROOT=<source tree> -DWORK=<scratch folder> [-DGENERATOR=<g>] -P ThreadedTestsTest.cmake
# Case: "<name>|<stem>=<line>[@<stem>=<line>...]|<arguments after LIBS>|pass or fail|<regex of the
# message>". "#" in a line stands for ";" (a list separator here).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CaseOutcome.cmake)
set(cases
  "undeclared|worker=std::thread t([] {})#|||fail|demo_worker_test starts threads \\(std::thread\\) but is neither THREADED nor NOT_THREADED in demo/CMakeLists.txt: add THREADED worker when its threads run the code under test, or NOT_THREADED worker"
  "every kind of start|a=std::jthread j([] {})#@b=auto f = std::async([] {})#@c=paneforge::StoppableThread s#@d=paneforge::PeriodicThread p(u\"\")#@e=paneforge::detached::Start(\"x\", work)#@f=Ombrivance::Utils::ThreadedQueueProcessor<int> q#@g=w32::ctl::Unity::ClientThread main(\"main\")#@h=w32::CreateThread(nullptr, 0, Run, nullptr, 0, nullptr)#@i=pthread_create(&t, nullptr, Run, nullptr)#@j=std::vector<std::thread> pool#|||fail|demo_a_test starts threads \\(std::jthread\\).*demo_b_test starts threads \\(std::async\\).*demo_c_test starts threads \\(StoppableThread\\).*demo_d_test starts threads \\(PeriodicThread\\).*demo_e_test starts threads \\(detached::Start\\).*demo_f_test starts threads \\(ThreadedQueueProcessor\\).*demo_g_test starts threads \\(ClientThread\\).*demo_h_test starts threads \\(CreateThread\\).*demo_i_test starts threads \\(pthread_create\\).*demo_j_test starts threads \\(std::thread\\)"
  "threaded|worker=std::thread t([] {})#@plain=int x = 1#|THREADED worker||pass|"
  "not threaded|worker=std::thread t([] {})#|NOT_THREADED worker \"holds the wait while the clock moves\"||pass|"
  "both lists|worker=std::thread t([] {})#@other=std::thread u([] {})#|THREADED worker other NOT_THREADED worker \"holds the wait while the clock moves\"||fail|demo_worker_test is declared THREADED too"
  "names that start nothing|a=std::this_thread::yield()#@b=int PeriodicThreads = 0#@c=MyStoppableThread s#@d=std::threads_t n#|||pass|"
  "a reason left out|worker=std::thread t([] {})#@other=std::thread u([] {})#|NOT_THREADED worker other||fail|demo_worker_test needs a reason of a few words, not 'other'"
  "an odd list|worker=std::thread t([] {})#|NOT_THREADED worker||fail|NOT_THREADED takes pairs"
  "a stem the folder does not hold|worker=std::thread t([] {})#|NOT_THREADED gone \"held a wait once\" THREADED worker||fail|NOT_THREADED names demo_gone_test, which .* does not hold"
  "a stale entry|worker=int x = 1#|NOT_THREADED worker \"holds the wait while the clock moves\"||fail|demo_worker_test is NOT_THREADED in demo/CMakeLists.txt but starts no thread: remove the entry"
  "a test of its own|own=std::thread t([] {})#||NOT_THREADED \"its thread only holds a wait\"|pass|"
  "a test of its own, undeclared|own=std::thread t([] {})#||-|fail|demo_own starts threads \\(std::thread\\) but is neither THREADED nor NOT_THREADED in demo/CMakeLists.txt: add THREADED when its threads run the code under test, or NOT_THREADED \"<why they are only its harness>\" in its vl_add_test")
if(NOT GENERATOR)
  set(GENERATOR "Unix Makefiles")
endif()
set(tree ${WORK}/tree)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})

# A file is written only when its text changes, so that a later build sees only the change made.
function(write_file path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# Writes the case's project: the test folder demo/ (its sources and its CMakeLists).
function(write_case files glob_args own_args)
  write_file(${tree}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(ThreadedTestsCase CXX)
find_package(Threads REQUIRED)
foreach(t GTest::gtest GTest::gtest_main GTest::gmock)
  add_library(\${t} INTERFACE IMPORTED)
endforeach()
include(${ROOT}/cmake/VirelithHelpers.cmake)
enable_testing()
add_subdirectory(demo)
include(${ROOT}/cmake/ThreadedTests.cmake)
")
  file(GLOB old_sources ${tree}/demo/tests/*_test.cpp)
  string(REPLACE "@" ";" files "${files}")
  set(sources)
  foreach(f ${files})
    string(REGEX MATCH "^([a-z]+)=(.*)$" _ "${f}")
    string(REPLACE "#" ";" line "${CMAKE_MATCH_2}")
    set(src ${tree}/demo/tests/${CMAKE_MATCH_1}_test.cpp)
    write_file(${src} "#include <thread>\nvoid Run() { ${line} }\n")
    list(APPEND sources ${src})
  endforeach()
  foreach(src ${old_sources})
    if(NOT src IN_LIST sources)
      file(REMOVE ${src})
    endif()
  endforeach()
  if(own_args)
    if(own_args STREQUAL "-")
      set(own_args "")
    endif()
    # The case's one test, declared on its own.
    write_file(${tree}/demo/CMakeLists.txt "vl_add_test(demo_own SOURCES tests/own_test.cpp ${own_args})\n")
  else()
    write_file(${tree}/demo/CMakeLists.txt "vl_add_tests_glob(demo \${CMAKE_CURRENT_SOURCE_DIR}/tests ${glob_args})\n")
  endif()
endfunction()

function(configure out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${tree} -B ${build}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 files)
  list(GET parts 2 glob_args)
  list(GET parts 3 own_args)
  list(GET parts 4 expected)
  list(GET parts 5 message)
  write_case("${files}" "${glob_args}" "${own_args}")
  configure(rc text)
  # The message is printed wrapped; compare it in one line.
  string(REGEX REPLACE "[ \n]+" " " flat "${text}")
  case_outcome("${rc}" "${expected}" "${name}" ":\n${text}")
  if(case_matched AND message AND NOT flat MATCHES "${message}")
    message(SEND_ERROR "${name}: the configure does not print '${message}':\n${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# A test added to a configured tree, or a thread added to one of its tests, re-runs the check at
# the next build.
set(declared "NOT_THREADED worker \"holds the wait while the clock moves\"")
foreach(change "new|worker=std::thread t([] {})#@later=std::thread u([] {})#"
               "edited|worker=std::thread t([] {})#@plain=std::thread u([] {})#")
  string(REPLACE "|" ";" parts "${change}")
  list(GET parts 0 name)
  list(GET parts 1 files)
  file(REMOVE_RECURSE ${build})
  if(name STREQUAL "new")
    write_case("worker=std::thread t([] {})#" "${declared}" "")
  else()
    write_case("worker=std::thread t([] {})#@plain=int x = 1#" "${declared}" "")
  endif()
  configure(rc text)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: the first configure failed:\n${text}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  write_case("${files}" "${declared}" "")
  # With no threaded test the target threaded_tests compiles nothing; the build checks its
  # configure dependencies first.
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target threaded_tests
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}${err}")
  if(rc EQUAL 0 OR NOT flat MATCHES "demo_(later|plain)_test starts threads")
    message(SEND_ERROR "${name}: the build did not re-run the check (${rc}):\n${out}${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
