# Updates: checks, the pending update, the page commands and the install, over the shared fake
# application and a local HTTPS service (updater_https_server.mjs) with a CA and a minisign key
# made at test time.
add_library(kelmo_updates_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/updates_support.cpp)
target_link_libraries(kelmo_updates_test_support
  PUBLIC kelmo_updates kelmo_updater_test_support GTest::gtest)
target_include_directories(kelmo_updates_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})

kelmo_unit_test(updates_check_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_check_test.cpp
  LIBS kelmo_updates_test_support)
kelmo_unit_test(updates_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates_commands_test.cpp
  LIBS kelmo_updates_test_support)
