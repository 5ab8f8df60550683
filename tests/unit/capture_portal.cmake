# Wayland capturer: the pure parts, and a probe the real-stack script drives.
kelmo_unit_test(capture_portal_test
  SOURCES capture_portal_test.cpp
  LIBS kelmo_platform_capture)

pkg_check_modules(KELMO_CAPTURE_PORTAL_TEST REQUIRED IMPORTED_TARGET gio-2.0 libpipewire-0.3)
target_link_libraries(capture_portal_test PRIVATE PkgConfig::KELMO_CAPTURE_PORTAL_TEST)
# Answers the portal's dialog through the compositor's remote-desktop input.
add_library(capture_portal_input STATIC capture_portal_input.cpp)
target_include_directories(capture_portal_input PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(capture_portal_input PRIVATE PkgConfig::KELMO_CAPTURE_PORTAL_TEST)
add_executable(capture_portal_probe capture_portal_probe.cpp)
target_link_libraries(capture_portal_probe PRIVATE kelmo_platform_capture capture_portal_input)

pkg_check_modules(KELMO_CAPTURE_PORTAL_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(capture_portal_window capture_portal_window.cpp)
target_link_libraries(capture_portal_window PRIVATE PkgConfig::KELMO_CAPTURE_PORTAL_TEST_GTK)

# The real desktop: GNOME Shell headless, PipeWire, WirePlumber, xdg-desktop-portal(-gnome).
add_test(NAME capture_portal_session
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/capture_portal_session.sh
          $<TARGET_FILE:capture_portal_probe> $<TARGET_FILE:capture_portal_window>)
# One desktop at a time: a headless shell starting beside another on a loaded machine was seen
# to stall.
set_tests_properties(capture_portal_session PROPERTIES LABELS "unit;wayland" TIMEOUT 400
                     RESOURCE_LOCK portal_desktop)

# Screen sharing on that desktop: screen_start and screen_stop with the real capturer and room
# client, into the test LiveKit peer (in a private network namespace: see the script).
add_executable(screen_portal_share_probe screen_portal_share_probe.cpp)
target_link_libraries(screen_portal_share_probe PRIVATE kelmo_screen_share capture_portal_input
                      kelmo_livekit_test_support)
add_test(NAME screen_portal_share
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/capture_portal_session.sh --share
          $<TARGET_FILE:capture_portal_probe> $<TARGET_FILE:capture_portal_window>
          $<TARGET_FILE:screen_portal_share_probe>)
set_tests_properties(screen_portal_share PROPERTIES LABELS "unit;wayland" TIMEOUT 400
                     FIXTURES_REQUIRED livekit_peer_deps
                     RESOURCE_LOCK "livekit_peer;portal_desktop")
