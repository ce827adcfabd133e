# GoogleTest and GoogleMock, needed only when the tests are built.
find_package(GTest REQUIRED)
include(GoogleTest)

# quorix_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2): one GoogleTest program registered with CTest,
# with the shared test support on its include path.
function(quorix_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quorix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QUORIX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
