# X11 back-end (not written yet: no capturer).
target_sources(kelmo_platform_capture PRIVATE x11_capturer.cpp)
