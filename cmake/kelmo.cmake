# Small helpers shared by the folders' CMakeLists.

# kelmo_discover_tests(TARGET PROPERTIES prop value ... [REALTIME pattern ...]): the GoogleTest
# cases of TARGET registered with CTest. Cases matching a REALTIME pattern (GoogleTest filter
# patterns) encode or decode live video and check it against the clock: they run alone
# (RUN_SERIAL), so that the rest of a parallel run cannot starve them of the processor.
function(kelmo_discover_tests target)
  cmake_parse_arguments(D "" "" "PROPERTIES;REALTIME" ${ARGN})
  if(NOT D_REALTIME)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${D_PROPERTIES})
    return()
  endif()
  list(JOIN D_REALTIME ":" realtime)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${realtime}"
                       PROPERTIES ${D_PROPERTIES})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${realtime}"
                       PROPERTIES ${D_PROPERTIES} RUN_SERIAL TRUE)
endfunction()

# kelmo_unit_test(NAME SOURCES a.cpp ... LIBS lib ... [PROPERTIES ...] [REALTIME pattern ...]):
# one GoogleTest executable, registered with CTest (REALTIME as for kelmo_discover_tests).
function(kelmo_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES;REALTIME" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
  kelmo_discover_tests(${name} PROPERTIES LABELS unit ${T_PROPERTIES} REALTIME ${T_REALTIME})
endfunction()

# kelmo_bench(NAME SOURCES a.cpp ... LIBS lib ...): one Google Benchmark executable (not a test).
function(kelmo_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
endfunction()
