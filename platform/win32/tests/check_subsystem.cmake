# A program's PE header names the subsystem it is built for. Run as:
# cmake -DOBJDUMP=<objdump> -DEXE=<program.exe> -DSUBSYSTEM="Windows GUI" -P check_subsystem.cmake
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${rc}")
endif()
string(REGEX MATCH "\nSubsystem[ \t]+[0-9a-fA-F]+[ \t]+\\(([^)]*)\\)" found "${dump}")
if(NOT found)
  message(FATAL_ERROR "no Subsystem line in the headers of ${EXE}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL SUBSYSTEM)
  message(FATAL_ERROR "${EXE} is built for the ${CMAKE_MATCH_1} subsystem, not ${SUBSYSTEM}")
endif()
