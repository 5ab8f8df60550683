# Screen grabs and the share's frame path through the X11 capturer next to a bare MIT-SHM grab,
# and the picker's listing with thumbnails (a private Xvfb with openbox; needs both). Not a test:
# run build/bench/kelmo_capture_bench. capture_x11_grab.cpp is the bare grab, for any bench that
# compares a capture path with it.
pkg_check_modules(KELMO_CAPTURE_BENCH_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm)
kelmo_bench(kelmo_capture_bench
  SOURCES capture_x11_bench.cpp capture_x11_grab.cpp
  LIBS kelmo_screen_share PkgConfig::KELMO_CAPTURE_BENCH_XCB)
target_include_directories(kelmo_capture_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit
                           ${CMAKE_CURRENT_SOURCE_DIR})
