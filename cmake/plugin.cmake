# flock_add_plugin(TARGET PATCHNAME [PD] SOURCES a.cpp ... [LINK lib ...])
# A plug-in is a shared library named after its patch name that exports only `main` and
# imports the host's platform libraries it calls: MaxAPI always, jitlib when it uses
# jitapi.h. Every library a plug-in needs is named under LINK, so that each build of the same
# sources sees the same list; the two host libraries are added here. With
# PD, and when the Pd externals are built, the same sources also make the Pd external
# PATCHNAME.pd_linux in <build>/pd, over the Pd host.
set(FLOCK_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)
set(FLOCK_PD_SETUP_TEMPLATE ${PROJECT_SOURCE_DIR}/host/pd/setup.c.in)
set(FLOCK_PD_DIR ${CMAKE_BINARY_DIR}/pd)

function(flock_add_plugin target patchname)
  cmake_parse_arguments(PARSE_ARGV 2 plugin "PD" "" "SOURCES;LINK")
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
    # --as-needed: a list object needs no libjitlib.so, as its DLL imports no jitlib.dll.
    target_link_options(${target} PRIVATE "LINKER:--version-script=${FLOCK_PLUGIN_EXPORTS}"
                        "LINKER:--no-undefined" "LINKER:--as-needed")
  endif()
  if(plugin_PD AND FLOCK_PD_ENABLED)
    flock_add_pd_external(${target}_pd ${patchname} SOURCES ${plugin_SOURCES} LINK ${plugin_LINK})
  endif()
endfunction()

# Pd finds a class's setup function by its name: NAME_setup, or for a name with characters
# other than letters, digits and '_', setup_ and the name with each such character as 0xNN.
function(flock_pd_setup_name patchname out)
  string(REGEX MATCH "^[A-Za-z0-9_]+$" plain "${patchname}")
  if(plain)
    set(${out} "${patchname}_setup" PARENT_SCOPE)
    return()
  endif()
  set(munged "")
  string(LENGTH "${patchname}" n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${patchname}" ${i} 1 c)
    if(c MATCHES "[A-Za-z0-9_]")
      string(APPEND munged "${c}")
    else()
      string(HEX "${c}" hex)
      string(APPEND munged "0x${hex}")
    endif()
  endforeach()
  set(${out} "setup_${munged}" PARENT_SCOPE)
endfunction()

# The Pd external of a plug-in: its sources, the shared host core and the Pd host in one
# module that exports only Pd's setup function.
function(flock_add_pd_external target patchname)
  cmake_parse_arguments(PARSE_ARGV 2 P "" "" "SOURCES;LINK")
  flock_pd_setup_name("${patchname}" setup)
  set(FLOCK_PD_NAME "${patchname}")
  set(FLOCK_PD_SETUP "${setup}")
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target})
  configure_file(${FLOCK_PD_SETUP_TEMPLATE} ${gen}/setup.c @ONLY)
  file(WRITE ${gen}/exports.map "{ global: ${setup}; local: *; };\n")
  add_library(${target} MODULE ${P_SOURCES} ${gen}/setup.c)
  target_link_libraries(${target} PRIVATE hostpd ${P_LINK})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${patchname}"
    PREFIX ""
    SUFFIX ".pd_linux"
    LIBRARY_OUTPUT_DIRECTORY ${FLOCK_PD_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${gen}/exports.map)
  # Pd's own functions come from the Pd program at load time, so --no-undefined cannot hold.
  # libstdc++ goes inside, hidden by the version script: the system's own is never asked for.
  # Unused sections go, or libstdc++'s random_device would ask for glibc 2.36 (arc4random).
  # The unwinder stays in libgcc_s.so.1 (GCC_4.2.0, on every system): its static copy would
  # ask for glibc 2.35 (_dl_find_object).
  target_link_options(${target} PRIVATE "LINKER:--version-script=${gen}/exports.map"
                      -static-libstdc++ "LINKER:--gc-sections")
  set_property(GLOBAL APPEND PROPERTY FLOCK_PD_EXTERNALS ${target})
endfunction()
