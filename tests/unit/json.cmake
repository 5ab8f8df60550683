kelmo_unit_test(kelmo_json_test
  SOURCES json_value_test.cpp json_reader_test.cpp
  LIBS kelmo_platform_json)
