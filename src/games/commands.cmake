# The page commands of game detection (detect_set_list, detect_icon) and the Entry reader. Included
# from src/lib/bridge.cmake, whose command registry routes to them, and possibly from this folder's
# CMakeLists.txt: whichever comes first defines the library.
if(NOT TARGET kelmo_games_commands)
  add_library(kelmo_games_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
  target_link_libraries(kelmo_games_commands PUBLIC kelmo_platform_json)
endif()
