kelmo_unit_test(kelmo_games_test
  SOURCES games_process_list_test.cpp games_steam_test.cpp games_detection_test.cpp
          games_scan_test.cpp games_event_test.cpp
  LIBS kelmo_games kelmo_platform_ipc)
