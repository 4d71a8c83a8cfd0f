# Every test whose source starts a thread says whether CI runs it under ThreadSanitizer: THREADED
# (its threads run the code under test) or NOT_THREADED with a reason (they are only its harness),
# beside its vl_add_tests_glob or vl_add_test. One that says neither stops the configure, naming
# it; so does a NOT_THREADED entry whose source starts no thread. Checked when the build is
# configured, after every component has joined; the test sources are configure dependencies, so
# a thread added to a test re-runs the check.
# What starts a thread: the standard library's threads and tasks, the support library's threads
# (StoppableThread, PeriodicThread, detached work), the perception library's queue processor, the
# platform's threads (CreateThread, the Unity client's threads) and POSIX threads.
set(VL_THREAD_STARTS std::thread std::jthread std::async StoppableThread PeriodicThread detached::Start
                     ThreadedQueueProcessor ClientThread CreateThread pthread_create)
function(vl_check_thread_declarations)
  set(undeclared 0)
  get_property(vl_tests GLOBAL PROPERTY VL_TESTS)
  foreach(test ${vl_tests})
    get_property(sources GLOBAL PROPERTY VL_TEST_SOURCES_${test})
    get_property(declared_in GLOBAL PROPERTY VL_TEST_DECLARED_IN_${test})
    get_property(threaded GLOBAL PROPERTY VL_THREADED_${test})
    get_property(not_threaded GLOBAL PROPERTY VL_NOT_THREADED_${test} SET)
    set(starts)
    foreach(src ${sources})
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
      file(READ ${src} text)
      foreach(what ${VL_THREAD_STARTS})
        if(text MATCHES "(^|[^A-Za-z0-9_])${what}([^A-Za-z0-9_]|$)")
          list(APPEND starts ${what})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES starts)
    string(REPLACE ";" ", " starts "${starts}")
    get_property(stem GLOBAL PROPERTY VL_TEST_STEM_${test})
    if(stem)
      set(how "THREADED ${stem} when its threads run the code under test, or NOT_THREADED ${stem} \"<why they are only its harness>\" beside its vl_add_tests_glob")
    else()
      set(how "THREADED when its threads run the code under test, or NOT_THREADED \"<why they are only its harness>\" in its vl_add_test")
    endif()
    if(starts AND NOT threaded AND NOT not_threaded)
      message(SEND_ERROR "${test} starts threads (${starts}) but is neither THREADED nor NOT_THREADED in "
                         "${declared_in}: add ${how}")
      math(EXPR undeclared "${undeclared} + 1")
    elseif(not_threaded AND NOT starts)
      message(SEND_ERROR "${test} is NOT_THREADED in ${declared_in} but starts no thread: remove the entry")
      math(EXPR undeclared "${undeclared} + 1")
    endif()
  endforeach()
  if(undeclared)
    message(FATAL_ERROR "${undeclared} test(s) without a true threaded declaration (cmake/ThreadedTests.cmake)")
  endif()
endfunction()
vl_check_thread_declarations()
