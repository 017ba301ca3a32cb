# flock_add_plugin(TARGET PATCHNAME SOURCES a.cpp ... [LINK lib ...])
# A plug-in is a shared library named after its patch name that exports only `main` and
# imports the host services library. Every library a plug-in needs is named under LINK, so
# that each build of the same sources sees the same list; hostservices is added here.
set(FLOCK_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)

function(flock_add_plugin target patchname)
  cmake_parse_arguments(PARSE_ARGV 2 plugin "" "" "SOURCES;LINK")
  if(NOT plugin_SOURCES OR plugin_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "flock_add_plugin(${target}): give SOURCES, and libraries only under LINK")
  endif()
  add_library(${target} MODULE ${plugin_SOURCES})
  target_link_libraries(${target} PRIVATE hostservices ${plugin_LINK})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${patchname}"
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${target} PROPERTIES SUFFIX ".mxe64")
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so" BUILD_RPATH "$ORIGIN")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${FLOCK_PLUGIN_EXPORTS}" "LINKER:--no-undefined")
  endif()
endfunction()
