# The watchdog and the cleanup tool see the window engine only through its public headers
# (paneforge/include) and the support library (support/include): none of their files, tests and
# fuzz targets included, includes a header that the engine's source folder holds, and none of
# their targets has that folder on its include path. Checked when the build is configured, after
# every component has joined.
set(VL_ENGINE_PRIVATE ${CMAKE_SOURCE_DIR}/paneforge/src)
foreach(service vigilor cleanup-tool)
  set(root ${CMAKE_SOURCE_DIR}/${service})
  if(NOT EXISTS ${root}/CMakeLists.txt)
    continue()
  endif()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/*.cpp ${root}/*.h)
  foreach(src ${found})
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(EXISTS ${VL_ENGINE_PRIVATE}/${header})
        message(FATAL_ERROR "${src} includes \"${header}\", a private header of the window engine "
                            "(paneforge/src); the services use paneforge/include and support/include")
      endif()
    endforeach()
  endforeach()
  get_property(targets DIRECTORY ${root} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(dirs ${t} INCLUDE_DIRECTORIES)
    if(dirs AND "${VL_ENGINE_PRIVATE}" IN_LIST dirs)
      message(FATAL_ERROR "${t} has the window engine's source folder (paneforge/src) on its include path")
    endif()
  endforeach()
endforeach()
