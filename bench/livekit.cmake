# Screen-share publishing through the LiveKit client (needs node for the test peer) and the
# capture path's pixel work. Not a test: run build-*/bench/kelmo_livekit_bench.
kelmo_bench(kelmo_livekit_bench
  SOURCES livekit_share_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/unit/support/livekit_peer.cpp
          ${PROJECT_SOURCE_DIR}/tests/unit/support/livekit_pattern.cpp
  LIBS kelmo_platform_livekit nlohmann_json::nlohmann_json)
target_include_directories(kelmo_livekit_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_compile_definitions(kelmo_livekit_bench PRIVATE
  KELMO_LIVEKIT_PEER_DIR="${PROJECT_SOURCE_DIR}/tests/peers/livekit-sfu")
