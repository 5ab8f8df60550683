# Wayland back-end (not written yet: no capturer).
target_sources(kelmo_platform_capture PRIVATE portal_capturer.cpp)
