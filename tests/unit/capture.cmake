# Desktop capturers: the X11 back-end against Xvfb with openbox (both required: a missing one
# fails the tests, naming it).
pkg_check_modules(KELMO_CAPTURE_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
kelmo_unit_test(kelmo_capture_x11_test
  SOURCES capture_x11_test.cpp
  LIBS kelmo_platform_capture PkgConfig::KELMO_CAPTURE_TEST_XCB
  PROPERTIES TIMEOUT 120)
