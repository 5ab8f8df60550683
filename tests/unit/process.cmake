kelmo_unit_test(kelmo_process_test
  SOURCES process_table_test.cpp
  LIBS kelmo_platform_process)
