# Updater: versions and manifests (pure), signatures made by the real minisign, installs into
# temporary folders, and HTTPS against a local node server with a CA made at test time.
add_library(kelmo_updater_test_support STATIC support/updater.cpp)
target_compile_definitions(kelmo_updater_test_support PUBLIC
  KELMO_UPDATER_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/support/https_server.mjs")
target_include_directories(kelmo_updater_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})

kelmo_unit_test(updater_version_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_version_test.cpp
  LIBS kelmo_platform_updater_readers)
kelmo_unit_test(updater_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_manifest_test.cpp
  LIBS kelmo_platform_updater_readers)
kelmo_unit_test(updater_signature_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_signature_test.cpp
  LIBS kelmo_platform_updater kelmo_updater_test_support)
kelmo_unit_test(updater_install_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_install_test.cpp
  LIBS kelmo_platform_updater kelmo_updater_test_support)
kelmo_unit_test(updater_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_http_test.cpp
  LIBS kelmo_platform_updater kelmo_updater_test_support)
