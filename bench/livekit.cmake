# Screen-share publishing through the LiveKit client, with synthetic frames and with a share's
# capture of an X screen (needs node for the test peer, Xvfb), and the capture path's pixel work.
# Not a test: run build-*/bench/kelmo_livekit_bench.
pkg_check_modules(KELMO_LIVEKIT_BENCH_XCB REQUIRED IMPORTED_TARGET xcb)
# The painter of the captured screen, the e2e tests' window of one colour.
add_executable(kelmo_bench_paint_window ${PROJECT_SOURCE_DIR}/tests/e2e/standin/paint-window.c)
target_link_libraries(kelmo_bench_paint_window PRIVATE PkgConfig::KELMO_LIVEKIT_BENCH_XCB)
kelmo_bench(kelmo_livekit_bench
  SOURCES livekit_share_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/unit/support/livekit_peer.cpp
          ${PROJECT_SOURCE_DIR}/tests/unit/support/livekit_pattern.cpp
  LIBS kelmo_screen_share nlohmann_json::nlohmann_json PkgConfig::KELMO_LIVEKIT_BENCH_XCB)
target_include_directories(kelmo_livekit_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_compile_definitions(kelmo_livekit_bench PRIVATE
  KELMO_LIVEKIT_PEER_DIR="${PROJECT_SOURCE_DIR}/tests/peers/livekit-sfu"
  KELMO_PAINT_WINDOW="$<TARGET_FILE:kelmo_bench_paint_window>")
add_dependencies(kelmo_livekit_bench kelmo_bench_paint_window)
