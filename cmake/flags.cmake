# Exact IEEE arithmetic for every target: the engines' results are fixed to the bit,
# so no contraction into FMA, no fast-math, no reassociation.
add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra)
# GCC 12's basic-block vectoriser drops roundings to single precision: at -O2 it stored the
# unrounded quotient where the in-front test's slope, rounded to float, belongs (the rules'
# scalar path, in the matrix plug-ins), and a long pinned trajectory moved. Every SIMD path
# of ours is written with intrinsics or vector types, so nothing is lost without it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-tree-slp-vectorize)
endif()
# The four-boid searches' 32-byte vectors are passed only between functions inlined into one
# search, so the ABI the compilers warn about passing them under is never used.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wno-psabi)
endif()

# Every target alike: the engine's templates must be the same in every file that holds them.
if(FLOCK_NO_AVX2)
  add_compile_definitions(FLOCK_NO_AVX2)
endif()

if(FLOCK_SANITIZE)
  add_compile_options(-fsanitize=${FLOCK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${FLOCK_SANITIZE})
  # clang links its sanitizer runtime statically into executables only, so the plug-ins
  # (linked with --no-undefined) and the program must share the runtime's shared library.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE FLOCK_SANITIZER_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "LINKER:-rpath,${FLOCK_SANITIZER_RUNTIME_DIR}")
  endif()
endif()

# Fuzzing (clang): libFuzzer's coverage in every target, the plug-ins and the host included.
if(FLOCK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Windows: every module carries its own C++ runtime, libgcc and winpthreads, so the plug-ins,
# hostservices.dll and flockhost.exe need nothing beyond the system's DLLs.
# Optimised builds leave out the symbol tables, which only a debugger reads.
if(WIN32)
  add_link_options(-static $<$<CONFIG:Release,MinSizeRel>:-s>)
endif()
