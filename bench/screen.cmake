# Screen sharing's frame pipeline: one 2560×1440 BGRA frame into 1280×720 I420, through
# on_capture_frame and as the bare conversion plus scaling. Not a test: run
# build/bench/kelmo_screen_bench.
kelmo_bench(kelmo_screen_bench
  SOURCES screen_frame_bench.cpp
  LIBS kelmo_screen_share)
