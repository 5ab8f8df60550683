# LiveKit client: signalling details (no server), then the room client against the test LiveKit
# peer in tests/peers/livekit-sfu (label "peer"; node and npm required).
kelmo_unit_test(kelmo_livekit_signal_test
  SOURCES livekit_signal_test.cpp
  LIBS kelmo_platform_livekit kelmo_livekit_proto nlohmann_json::nlohmann_json)

set(KELMO_LIVEKIT_PEER_DIR ${PROJECT_SOURCE_DIR}/tests/peers/livekit-sfu)

# Support shared with the benchmarks: the peer process and the stamped test pattern.
add_library(kelmo_livekit_test_support STATIC support/livekit_peer.cpp support/livekit_pattern.cpp)
target_compile_definitions(kelmo_livekit_test_support PUBLIC
  KELMO_LIVEKIT_PEER_DIR="${KELMO_LIVEKIT_PEER_DIR}")
target_include_directories(kelmo_livekit_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kelmo_livekit_test_support PUBLIC kelmo_platform_media
  nlohmann_json::nlohmann_json)

add_executable(kelmo_livekit_room_test livekit_room_test.cpp)
target_link_libraries(kelmo_livekit_room_test PRIVATE GTest::gtest_main kelmo_platform_livekit
  kelmo_livekit_test_support)

# npm ci once, before any test that starts the peer.
add_test(NAME livekit_peer_npm_ci COMMAND sh ${KELMO_REQUIRE_TOOLS} node npm --
         sh ${KELMO_LIVEKIT_PEER_DIR}/ensure-deps.sh)
set_tests_properties(livekit_peer_npm_ci PROPERTIES
  FIXTURES_SETUP livekit_peer_deps LABELS peer TIMEOUT 300 SKIP_RETURN_CODE 77)
# One at a time, each with a peer of its own; the share's frame rate and bitrate are checked. A room
# given up after its resume attempts takes about a minute.
kelmo_discover_tests(kelmo_livekit_room_test
  PROPERTIES LABELS peer FIXTURES_REQUIRED livekit_peer_deps RESOURCE_LOCK livekit_peer
             TIMEOUT 180
  REALTIME "LivekitRoomTest.PublishesTheScreenAsVp9AtItsSizeRateAndBitrate")
