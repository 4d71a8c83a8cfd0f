# One case's outcome in the check tests: the result code of its run against the outcome the case
# names ("pass" or "fail"). A mismatch is reported as "<what>: <got>, expected <expected><detail>"
# and counted in `failures`; `case_matched` says whether the outcome was the named one.
function(case_outcome rc expected what detail)
  if(rc EQUAL 0)
    set(got pass)
  else()
    set(got fail)
  endif()
  if(got STREQUAL expected)
    set(case_matched TRUE PARENT_SCOPE)
  else()
    message(SEND_ERROR "${what}: ${got}, expected ${expected}${detail}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
    set(case_matched FALSE PARENT_SCOPE)
  endif()
endfunction()
