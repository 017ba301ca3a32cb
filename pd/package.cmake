# Pd's package-manager archives of a built Pd folder:
#   cmake -DPD_DIR=<build>/pd -DOUT_DIR=DIR -DVERSION=X.Y.Z [-DSOURCE_DIR=REPO] -P pd/package.cmake
# DIR/flockobjects[vX.Y.Z](Linux-CPU-32).dek (32: Pd's floats) is a zip of one folder,
# flockobjects/: every external of PD_DIR (stripped), every patch of PD_DIR, README.txt,
# LICENSE.txt and flockobjects-meta.pd. With SOURCE_DIR, DIR/flockobjects[vX.Y.Z](Sources).dek
# holds the sources: HEAD's tracked files in a git tree, else the tree without its build folders.
# Beside each archive: ARCHIVE.sha256, its hash alone (the form Pd's package manager compares),
# and ARCHIVE.txt, a line "OBJECT<TAB>DESCRIPTION" per object (what the package manager lists).
# These are the only flockobjects files left in DIR: the staging folder goes, failures included.
foreach(var PD_DIR OUT_DIR VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "pd package: ${var} is not set")
  endif()
endforeach()
set(library flockobjects)

# What the package manager shows for each object; an object without a line here is an error,
# so that a new external or abstraction is never listed blank.
set(describe_flock3d "each bang steps a flock of boids in space and sends one list per boid")
set(describe_flock2d "each bang steps a flock of boids in the plane and sends one list per boid")
set(describe_jit.flock3d
    "each bang steps a flock of boids in space and sends it as a matrix or into arrays")
set(describe_jit.flock2d
    "each bang steps a flock of boids in the plane and sends it as a matrix or into arrays")
set(describe_kelp.jit.flockrender "turns a flock matrix into a quad around every boid")
set(describe_flockview "draws a flock's boids where they are in a frame that holds the flight box")

string(RANDOM LENGTH 8 tag)
set(stage ${OUT_DIR}/.${library}-stage-${tag})
set(written "")
macro(fail text)
  file(REMOVE_RECURSE ${stage})
  if(written)
    file(REMOVE ${written})
  endif()
  message(FATAL_ERROR "pd package: ${text}")
endmacro()

# Pd's package manager names CPUs as Debian does.
execute_process(COMMAND uname -m OUTPUT_VARIABLE cpu OUTPUT_STRIP_TRAILING_WHITESPACE)
if(cpu STREQUAL "x86_64")
  set(cpu amd64)
elseif(cpu STREQUAL "aarch64")
  set(cpu arm64)
endif()

file(GLOB externals ${PD_DIR}/*.pd_linux)
if(NOT externals)
  fail("no external in ${PD_DIR}")
endif()
file(GLOB patches ${PD_DIR}/*.pd)
set(folder ${stage}/${library})
file(MAKE_DIRECTORY ${folder})
set(objects "")
foreach(external IN LISTS externals)
  get_filename_component(object ${external} NAME)
  string(REGEX REPLACE "\\.pd_linux$" "" object ${object})
  if(NOT EXISTS ${PD_DIR}/${object}-help.pd)
    fail("${object} has no help patch in ${PD_DIR}")
  endif()
  list(APPEND objects ${object})
endforeach()
# An abstraction is a patch with a help patch of its own.
foreach(patch IN LISTS patches)
  get_filename_component(file ${patch} NAME)
  string(REGEX REPLACE "\\.pd$" "" name ${file})
  if(NOT name MATCHES "-help$" AND EXISTS ${PD_DIR}/${name}-help.pd)
    list(APPEND objects ${name})
  endif()
endforeach()
list(SORT objects)
set(listing "")
foreach(object IN LISTS objects)
  if(NOT DEFINED describe_${object})
    fail("no description of ${object} in ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  string(APPEND listing "${object}\t${describe_${object}}\n")
endforeach()

file(COPY ${externals} ${patches} DESTINATION ${folder})
# Without their debug information the externals are a fifteenth of their size.
find_program(strip strip)
if(strip)
  file(GLOB copies ${folder}/*.pd_linux)
  execute_process(COMMAND ${strip} --strip-unneeded ${copies} RESULT_VARIABLE failed)
  if(failed)
    fail("could not strip the externals")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt ${folder}/README.txt @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/${library}-meta.pd ${folder}/${library}-meta.pd @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../LICENSE ${folder}/LICENSE.txt COPYONLY)

file(GLOB old ${OUT_DIR}/${library}*.dek ${OUT_DIR}/${library}*.dek.sha256
     ${OUT_DIR}/${library}*.dek.txt)
if(old)
  file(REMOVE ${old})
endif()
# The hash and the object list beside an archive that is already written.
macro(finish archive)
  list(APPEND written ${archive})
  file(SHA256 ${archive} hash)
  file(WRITE ${archive}.sha256 "${hash}\n")
  file(WRITE ${archive}.txt "${listing}")
  list(APPEND written ${archive}.sha256 ${archive}.txt)
  message(STATUS "pd package: ${archive}")
endmacro()

set(archive "${OUT_DIR}/${library}[v${VERSION}](Linux-${cpu}-32).dek")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip ${library}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  list(APPEND written ${archive})
  fail("could not write ${archive}")
endif()
finish(${archive})

if(SOURCE_DIR)
  set(archive "${OUT_DIR}/${library}[v${VERSION}](Sources).dek")
  get_filename_component(source ${SOURCE_DIR} REALPATH)
  find_program(git git)
  set(top "")
  if(git)
    execute_process(COMMAND ${git} -C ${source} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  # The tree's own repository only: an unpacked source archive may sit inside another one.
  if(top STREQUAL source)
    execute_process(COMMAND ${git} -C ${source} archive --format=zip --prefix=${library}/
                            -o ${archive} HEAD RESULT_VARIABLE failed)
    execute_process(COMMAND ${git} -C ${source} status --porcelain
                    OUTPUT_VARIABLE changes)
    if(changes)
      message(STATUS "pd package: the sources are HEAD's; changes not committed are left out")
    endif()
  else()
    # A build folder is one named build* or one that CMake configured.
    file(GLOB entries LIST_DIRECTORIES true RELATIVE ${source} ${source}/* ${source}/.*)
    set(copy "")
    foreach(entry IN LISTS entries)
      if(entry MATCHES "^(build.*|out|\\.git|\\.|\\.\\.)$"
         OR EXISTS ${source}/${entry}/CMakeCache.txt)
        continue()
      endif()
      list(APPEND copy ${source}/${entry})
    endforeach()
    file(MAKE_DIRECTORY ${stage}/sources/${library})
    if(copy)
      file(COPY ${copy} DESTINATION ${stage}/sources/${library})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip ${library}
                    WORKING_DIRECTORY ${stage}/sources RESULT_VARIABLE failed)
  endif()
  if(failed)
    list(APPEND written ${archive})
    fail("could not write ${archive}")
  endif()
  finish(${archive})
endif()
file(REMOVE_RECURSE ${stage})
