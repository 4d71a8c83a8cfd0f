# Runs a check script on trees of its own, one per case, and fails on a case whose result differs.
# Included by the check tests after they set `cases` ("<file>|<line it holds>|pass or fail") and,
# where the check reads a subfolder, `case_folder` (the cases' files go below it).
#   cmake -DCHECK=<the check's .cmake> -DWORK=<scratch folder> -P <the test's .cmake>
include(${CMAKE_CURRENT_LIST_DIR}/CaseOutcome.cmake)
set(failures 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  set(root ${WORK}/tree)
  file(REMOVE_RECURSE ${root})
  set(path ${root}/${case_folder}${file})
  get_filename_component(dir ${path} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${path} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${CHECK} WORKING_DIRECTORY ${root} RESULT_VARIABLE rc
                  OUTPUT_QUIET ERROR_QUIET)
  case_outcome("${rc}" "${expected}" "${file} with '${line}'" "")
endforeach()
file(REMOVE_RECURSE ${WORK}/tree)
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
