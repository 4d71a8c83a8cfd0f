# Which way the include arrows of the window engine's folders (paneforge/src) go, checked when the
# build is configured: common/ includes no other folder; kernel/ only common/ (the
# desktop-state interface is a public header); capture/ sits below windows/, and windows/ below desktop_state/ (the layout
# documents and the layout manager, which reach the window manager through its interface in kernel/); no
# folder includes plugin/, the wiring on top. A line `#include "<folder>/…"` that goes back up stops
# the configure, naming the file.
# Also runs as a script on a tree of its own (cmake -P, from that tree), as its test does.
if(CMAKE_SCRIPT_MODE_FILE)
  set(VL_LAYER_DEPENDS)
else()
  set(VL_LAYER_DEPENDS CONFIGURE_DEPENDS)
endif()
# folder|the folders its files may not include
set(VL_ENGINE_LAYERS
  "common|kernel capture windows desktop_state displays virtual_display display_notifications input crash gpu power plugin"
  "kernel|capture windows desktop_state displays virtual_display display_notifications input crash gpu power plugin"
  "capture|windows desktop_state input plugin"
  "windows|desktop_state input plugin"
  "desktop_state|plugin"
  "displays|plugin"
  "virtual_display|plugin"
  "display_notifications|plugin"
  "input|plugin"
  "crash|plugin"
  "gpu|plugin"
  "power|plugin")
set(VL_ENGINE_SRC ${CMAKE_SOURCE_DIR}/paneforge/src)
foreach(layer ${VL_ENGINE_LAYERS})
  string(REPLACE "|" ";" parts "${layer}")
  list(GET parts 0 folder)
  list(GET parts 1 above)
  string(REPLACE " " "|" above "${above}")
  file(GLOB_RECURSE sources ${VL_LAYER_DEPENDS} ${VL_ENGINE_SRC}/${folder}/*.cpp ${VL_ENGINE_SRC}/${folder}/*.h)
  foreach(src ${sources})
    file(STRINGS ${src} hits REGEX "#[ \t]*include[ \t]*\"(${above})/")
    if(hits)
      message(FATAL_ERROR "${src} includes a folder above ${folder}/ (${hits})")
    endif()
  endforeach()
endforeach()
