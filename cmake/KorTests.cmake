# kor_add_test_dirs(<module prefix> <library> <tests root>)
# Every folder below <tests root> becomes one GoogleTest executable named
# <prefix>-<folder>-test, built from the folder's *.cpp and the *_test.cpp of
# its subfolders (a folder's tests grouped by role), and linked with the
# module's library. A folder may hold a test.cmake, included after the target
# exists, with TEST_TARGET and TEST_DIR set, for extra libraries or properties.
function(kor_add_test_dirs prefix library root)
  if(NOT KOR_TESTS OR NOT IS_DIRECTORY ${root})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${root}/*)
  foreach(dir ${children})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*/*_test.cpp)
    if(NOT sources)
      continue()
    endif()
    get_filename_component(name ${dir} NAME)
    set(TEST_TARGET ${prefix}-${name}-test)
    set(TEST_DIR ${dir})
    add_executable(${TEST_TARGET} ${sources})
    target_link_libraries(${TEST_TARGET} PRIVATE ${library} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_definitions(${TEST_TARGET} PRIVATE
      KOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(EXISTS ${dir}/test.cmake)
      include(${dir}/test.cmake)
    else()
      gtest_discover_tests(${TEST_TARGET} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
