# The Pd package-manager archive of a built Pd folder:
#   cmake -DPD_DIR=<build>/pd -DOUT_DIR=DIR -DVERSION=X.Y.Z -P pd/package.cmake
# DIR/flockobjects/ gets every external of PD_DIR (stripped), its help patch and README.txt;
# that folder zipped is DIR/flockobjects[vX.Y.Z](Linux-CPU-32).dek (32: Pd's floats), the only
# .dek there.
foreach(var PD_DIR OUT_DIR VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "pd package: ${var} is not set")
  endif()
endforeach()
set(library flockobjects)
set(folder ${OUT_DIR}/${library})

# Pd's package manager names CPUs as Debian does.
execute_process(COMMAND uname -m OUTPUT_VARIABLE cpu OUTPUT_STRIP_TRAILING_WHITESPACE)
if(cpu STREQUAL "x86_64")
  set(cpu amd64)
elseif(cpu STREQUAL "aarch64")
  set(cpu arm64)
endif()

file(GLOB externals ${PD_DIR}/*.pd_linux)
if(NOT externals)
  message(FATAL_ERROR "pd package: no external in ${PD_DIR}")
endif()
file(REMOVE_RECURSE ${folder})
file(MAKE_DIRECTORY ${folder})
foreach(external IN LISTS externals)
  get_filename_component(object ${external} NAME)
  string(REGEX REPLACE "\\.pd_linux$" "" object ${object})
  if(NOT EXISTS ${PD_DIR}/${object}-help.pd)
    message(FATAL_ERROR "pd package: ${object} has no help patch in ${PD_DIR}")
  endif()
  file(COPY ${external} ${PD_DIR}/${object}-help.pd DESTINATION ${folder})
endforeach()
# Without their debug information the externals are a fifteenth of their size.
find_program(strip strip)
if(strip)
  file(GLOB copies ${folder}/*.pd_linux)
  execute_process(COMMAND ${strip} --strip-unneeded ${copies} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "pd package: could not strip the externals")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt ${folder}/README.txt @ONLY)

file(GLOB old ${OUT_DIR}/${library}*.dek)
if(old)
  file(REMOVE ${old})
endif()
set(archive "${OUT_DIR}/${library}[v${VERSION}](Linux-${cpu}-32).dek")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip ${library}
                WORKING_DIRECTORY ${OUT_DIR} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "pd package: could not write ${archive}")
endif()
message(STATUS "pd package: ${archive}")
