kelmo_unit_test(kelmo_url_test
  SOURCES url_parse_test.cpp url_pattern_test.cpp
  LIBS kelmo_platform_url)
