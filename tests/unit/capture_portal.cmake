# Wayland capturer: the pure parts, and a probe the real-stack script drives.
kelmo_unit_test(capture_portal_test
  SOURCES capture_portal_test.cpp
  LIBS kelmo_platform_capture)

pkg_check_modules(KELMO_CAPTURE_PORTAL_TEST REQUIRED IMPORTED_TARGET gio-2.0 libpipewire-0.3)
target_link_libraries(capture_portal_test PRIVATE PkgConfig::KELMO_CAPTURE_PORTAL_TEST)
add_executable(capture_portal_probe capture_portal_probe.cpp)
target_link_libraries(capture_portal_probe PRIVATE kelmo_platform_capture
                      PkgConfig::KELMO_CAPTURE_PORTAL_TEST)
