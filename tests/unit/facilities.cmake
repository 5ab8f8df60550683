# Desktop facilities: window state, single instance, opener, tray.
pkg_check_modules(KELMO_FACILITIES_TEST_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

kelmo_unit_test(facilities_window_state_test
  SOURCES facilities_window_state_test.cpp
  LIBS kelmo_platform_window_state)

kelmo_unit_test(facilities_window_state_gtk_test
  SOURCES facilities_window_state_gtk_test.cpp
  LIBS kelmo_platform_window_state PkgConfig::KELMO_FACILITIES_TEST_GTK3)

pkg_check_modules(KELMO_FACILITIES_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_executable(facilities_single_instance_probe facilities_single_instance_probe.cpp)
target_link_libraries(facilities_single_instance_probe PRIVATE kelmo_platform_single_instance
                      PkgConfig::KELMO_FACILITIES_TEST_GLIB)
kelmo_unit_test(facilities_single_instance_test
  SOURCES facilities_single_instance_test.cpp
  LIBS kelmo_platform_single_instance)
target_compile_definitions(facilities_single_instance_test PRIVATE
  KELMO_SI_PROBE="$<TARGET_FILE:facilities_single_instance_probe>")
add_dependencies(facilities_single_instance_test facilities_single_instance_probe)

kelmo_unit_test(facilities_opener_test
  SOURCES facilities_opener_test.cpp
  LIBS kelmo_platform_opener)

kelmo_unit_test(facilities_tray_loader_test
  SOURCES facilities_tray_loader_test.cpp
  LIBS kelmo_platform_tray)

kelmo_unit_test(facilities_tray_test
  SOURCES facilities_tray_test.cpp
  LIBS kelmo_platform_tray PkgConfig::KELMO_FACILITIES_TEST_GTK3)
