# The page bridge's logic: permission manifests and the command authority, and the command registry
# with the known-games commands it routes to. Included from this folder's CMakeLists.txt.

include(${PROJECT_SOURCE_DIR}/src/games/commands.cmake)

add_library(kelmo_authority STATIC authority.cpp manifests.cpp)
target_link_libraries(kelmo_authority
  PUBLIC kelmo_platform_url kelmo_platform_json
  PRIVATE kelmo_build_config kelmo_page_events kelmo_platform_app)

add_library(kelmo_commands STATIC commands.cpp)
target_link_libraries(kelmo_commands
  PUBLIC kelmo_authority kelmo_games_commands kelmo_platform_runtime kelmo_platform_app kelmo_platform_json
  PRIVATE kelmo_platform_url)
