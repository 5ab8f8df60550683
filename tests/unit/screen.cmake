# Screen sharing: source ids and options, sources and thumbnails, the frame pipeline and pacing,
# and share start and stop over a scripted capturer and room.
kelmo_unit_test(kelmo_screen_test
  SOURCES screen_options_test.cpp screen_capture_test.cpp screen_sources_test.cpp
          screen_share_test.cpp
  LIBS kelmo_screen_share)
pkg_check_modules(KELMO_TEST_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(kelmo_screen_test PRIVATE kelmo_platform_codec PkgConfig::KELMO_TEST_TURBOJPEG)

# The commands as the registry routes them (the subsystem's entry points).
kelmo_unit_test(kelmo_screen_commands_test
  SOURCES screen_commands_test.cpp
  LIBS kelmo_screen)
