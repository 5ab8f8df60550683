# The page bridge's logic: permission manifests and the command authority, and the registry of the
# page commands that exist (each subsystem adds its own). Included from this folder's CMakeLists.txt.

add_library(kelmo_authority STATIC authority.cpp manifests.cpp)
target_link_libraries(kelmo_authority
  PUBLIC kelmo_platform_url kelmo_platform_json kelmo_platform_ipc
  PRIVATE kelmo_build_config kelmo_platform_base)

add_library(kelmo_commands STATIC commands.cpp)
target_link_libraries(kelmo_commands
  PUBLIC kelmo_authority kelmo_platform_ipc kelmo_platform_runtime kelmo_platform_app kelmo_platform_json
  PRIVATE kelmo_games kelmo_screen kelmo_updates kelmo_platform_url)
