# The platform layer's own framework: the GLib toolbox and callback guard, the application's
# main-thread dispatch and the webview window (the last two under a private X server and bus).
kelmo_unit_test(platform_glib_test SOURCES platform_glib_test.cpp LIBS kelmo_platform_glib)

pkg_check_modules(KELMO_PLATFORM_TEST_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
kelmo_unit_test(platform_app_test
  SOURCES platform_app_test.cpp
  LIBS kelmo_platform_app_gtk PkgConfig::KELMO_PLATFORM_TEST_GTK3)
kelmo_unit_test(platform_webview_test
  SOURCES platform_webview_test.cpp
  LIBS kelmo_platform_webview kelmo_platform_ipc PkgConfig::KELMO_PLATFORM_TEST_GTK3)
