# qv_module(NAME DEPS...): the library target quorvane_NAME from every .cpp
# under src/NAME (sub-folders included).
function(qv_module name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(quorvane_${name} STATIC ${srcs})
    target_include_directories(quorvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(quorvane_${name} PUBLIC ${ARGN})
  else()
    add_library(quorvane_${name} INTERFACE)
    target_include_directories(quorvane_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(quorvane_${name} INTERFACE ${ARGN})
  endif()
endfunction()

# qv_tests(NAME LABEL DEPS...): one GoogleTest executable NAME_tests from the
# *_test.cpp files of the current test folder, its cases registered in CTest.
function(qv_tests name label)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  # test_scratch.cpp keeps what the tests write out of the source tree.
  add_executable(${name}_tests ${srcs} ${CMAKE_SOURCE_DIR}/tests/test_scratch.cpp)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 600
               ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
