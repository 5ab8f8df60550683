kelmo_unit_test(kelmo_runtime_test
  SOURCES runtime_test.cpp runtime_asio_probe.cpp
  LIBS kelmo_platform_runtime)
