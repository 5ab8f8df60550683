# The page bridge's logic: permission manifests and the command authority, the command registry,
# and the known-games commands it routes to. Included from this folder's CMakeLists.txt.

add_library(kelmo_authority STATIC authority.cpp manifests.cpp)
target_link_libraries(kelmo_authority
  PUBLIC kelmo_platform_url kelmo_platform_json
  PRIVATE kelmo_build_config kelmo_page_events kelmo_platform_app)

# Kept beside the rest of game detection, built here with the registry that calls it.
add_library(kelmo_games_commands STATIC ${PROJECT_SOURCE_DIR}/src/games/commands.cpp)
target_link_libraries(kelmo_games_commands PUBLIC kelmo_platform_json)

add_library(kelmo_commands STATIC commands.cpp)
target_link_libraries(kelmo_commands
  PUBLIC kelmo_authority kelmo_games_commands kelmo_platform_runtime kelmo_platform_app kelmo_platform_json
  PRIVATE kelmo_platform_url)
