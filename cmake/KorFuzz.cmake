# Fuzz targets. Every folder below a module's fuzz/ root holds one target:
# its *.cpp define LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize), and its corpus/ holds the seed inputs and every
# input that once crashed. A folder may hold a fuzz.cmake, included after
# the target exists with FUZZ_TARGET and FUZZ_DIR set, for extra sources
# or libraries, and a fuzz.options with further libFuzzer flags for `make fuzz`.
#
# With KOR_FUZZ=ON (clang) each folder becomes <prefix>-<folder>-fuzz, a
# libFuzzer program; `make fuzz` builds the kor-fuzz target and runs each
# program listed in fuzz-targets.tsv of the build folder. With KOR_TESTS=ON
# each folder becomes <prefix>-<folder>-replay, the same code with a plain
# main() that feeds it every corpus file, run by ctest.
option(KOR_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(KOR_FUZZ_LIST ${PROJECT_BINARY_DIR}/fuzz-targets.tsv)
if(KOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KOR_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KOR_FUZZING=1)
  add_custom_target(kor-fuzz)
  file(WRITE ${KOR_FUZZ_LIST} "")
endif()

# kor_add_fuzz_dirs(<module prefix> <library> <fuzz root>)
function(kor_add_fuzz_dirs prefix library root)
  if(NOT IS_DIRECTORY ${root} OR NOT (KOR_FUZZ OR KOR_TESTS))
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${root}/*)
  foreach(dir ${children})
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT IS_DIRECTORY ${dir} OR NOT sources)
      continue()
    endif()
    get_filename_component(name ${dir} NAME)
    set(FUZZ_DIR ${dir})
    if(KOR_FUZZ)
      set(FUZZ_TARGET ${prefix}-${name}-fuzz)
      add_executable(${FUZZ_TARGET} ${sources})
      target_link_options(${FUZZ_TARGET} PRIVATE -fsanitize=fuzzer)
      add_dependencies(kor-fuzz ${FUZZ_TARGET})
      file(APPEND ${KOR_FUZZ_LIST} "${FUZZ_TARGET}\t${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_TARGET}\t${dir}/corpus\n")
    else()
      set(FUZZ_TARGET ${prefix}-${name}-replay)
      add_executable(${FUZZ_TARGET} ${sources} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cpp)
      add_test(NAME ${prefix}-${name}-corpus COMMAND ${FUZZ_TARGET} ${dir}/corpus)
      set_tests_properties(${prefix}-${name}-corpus PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
    target_link_libraries(${FUZZ_TARGET} PRIVATE ${library})
    target_include_directories(${FUZZ_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
    target_compile_definitions(${FUZZ_TARGET} PRIVATE KOR_FUZZ_DIR="${dir}")
    if(EXISTS ${dir}/fuzz.cmake)
      include(${dir}/fuzz.cmake)
    endif()
  endforeach()
endfunction()
