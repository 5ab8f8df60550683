# The page bridge's logic: manifests, command authority, command registry, known-games commands.
kelmo_unit_test(kelmo_bridge_test
  SOURCES bridge_manifests_test.cpp bridge_authority_test.cpp bridge_registry_test.cpp
          bridge_games_commands_test.cpp support/bridge_app.cpp
  LIBS kelmo_commands kelmo_games kelmo_build_config)
