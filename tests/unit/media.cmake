# Media: I420 pictures, the frame-rate cap, VP9 RTP descriptors, and the GStreamer VP9 branch.
kelmo_unit_test(kelmo_media_test
  SOURCES media_i420_test.cpp media_framerate_test.cpp media_vp9_payload_test.cpp
          media_encoder_test.cpp
  LIBS kelmo_platform_media kelmo_livekit_test_support
  REALTIME "MediaEncoder.*")
