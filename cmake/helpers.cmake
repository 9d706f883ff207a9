# zelvo_test(NAME SOURCES... LIBS ...): one GoogleTest executable run by ctest;
# nothing when ZELVO_BUILD_TESTS is off.
function(zelvo_test name)
  if(NOT ZELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # A test's own sources build unoptimised: they take most of the build's
  # compile time at -O2 and gain nothing from it (the code they test, in
  # the libraries, keeps the build type's optimisation).
  target_compile_options(${name} PRIVATE -O0)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
