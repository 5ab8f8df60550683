# Rich presence: request handling over streams, the server over loopback sockets, the emit loop.
kelmo_unit_test(rpc_request_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_request_test.cpp
  LIBS kelmo_rpc)
kelmo_unit_test(rpc_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_http_test.cpp
  LIBS kelmo_rpc)
kelmo_unit_test(rpc_emit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_emit_test.cpp
  LIBS kelmo_rpc kelmo_platform_ipc)
