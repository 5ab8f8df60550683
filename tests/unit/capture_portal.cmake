# Wayland capturer: the pure parts, and a probe the real-stack script drives.
kelmo_unit_test(capture_portal_test
  SOURCES capture_portal_test.cpp
  LIBS kelmo_platform_capture)

pkg_check_modules(KELMO_CAPTURE_PORTAL_TEST REQUIRED IMPORTED_TARGET gio-2.0 libpipewire-0.3)
target_link_libraries(capture_portal_test PRIVATE PkgConfig::KELMO_CAPTURE_PORTAL_TEST)
add_executable(capture_portal_probe capture_portal_probe.cpp)
target_link_libraries(capture_portal_probe PRIVATE kelmo_platform_capture
                      PkgConfig::KELMO_CAPTURE_PORTAL_TEST)

pkg_check_modules(KELMO_CAPTURE_PORTAL_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(capture_portal_window capture_portal_window.cpp)
target_link_libraries(capture_portal_window PRIVATE PkgConfig::KELMO_CAPTURE_PORTAL_TEST_GTK)

# The real desktop: GNOME Shell headless, PipeWire, WirePlumber, xdg-desktop-portal(-gnome).
add_test(NAME capture_portal_session
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/capture_portal_session.sh
          $<TARGET_FILE:capture_portal_probe> $<TARGET_FILE:capture_portal_window>)
# GNOME Shell renders in software and the script paces its input to the dialogs it opens: the test
# claims the processors the desktop's programs keep busy.
set_tests_properties(capture_portal_session PROPERTIES LABELS "unit;wayland" TIMEOUT 400
                     PROCESSORS 4)
