# zelvo_test(NAME SOURCES... LIBS ...): one GoogleTest executable run by ctest;
# nothing when ZELVO_BUILD_TESTS is off.
function(zelvo_test name)
  if(NOT ZELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
