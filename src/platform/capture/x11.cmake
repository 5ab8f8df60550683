# X11 back-end: XCB on a connection of its own (RandR monitors, MIT-SHM, Composite, XFixes).
pkg_check_modules(KELMO_CAPTURE_XCB REQUIRED IMPORTED_TARGET
  xcb xcb-randr xcb-shm xcb-composite xcb-xfixes)
target_sources(kelmo_platform_capture PRIVATE
  x11_capturer.cpp x11_image.cpp x11_text.cpp x11_xcb.cpp)
target_link_libraries(kelmo_platform_capture PRIVATE PkgConfig::KELMO_CAPTURE_XCB)
