# Wayland back-end: the xdg-desktop-portal ScreenCast interface over GDBus and a PipeWire stream.
pkg_check_modules(KELMO_CAPTURE_PORTAL REQUIRED IMPORTED_TARGET gio-unix-2.0 libpipewire-0.3)
target_sources(kelmo_platform_capture PRIVATE
  portal_capturer.cpp portal_frames.cpp portal_options.cpp portal_session.cpp portal_stream.cpp)
target_link_libraries(kelmo_platform_capture PRIVATE PkgConfig::KELMO_CAPTURE_PORTAL
                      kelmo_platform_glib kelmo_platform_base)
