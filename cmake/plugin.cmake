# flock_add_plugin(NAME PATCHNAME SOURCES...)
# A plug-in is a shared library named after its patch name that exports only `main`
# and imports the host services library.
set(FLOCK_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)

function(flock_add_plugin target patchname)
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE hostservices flock_engine)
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
