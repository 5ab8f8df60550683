# Small helpers shared by the folders' CMakeLists.

# kelmo_unit_test(NAME SOURCES a.cpp ... LIBS lib ...): one GoogleTest executable, registered with CTest.
function(kelmo_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit ${T_PROPERTIES})
endfunction()

# kelmo_bench(NAME SOURCES a.cpp ... LIBS lib ...): one Google Benchmark executable (not a test).
function(kelmo_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
endfunction()
