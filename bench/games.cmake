kelmo_bench(kelmo_games_bench
  SOURCES games_scan_bench.cpp
  LIBS kelmo_games)
target_include_directories(kelmo_games_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
