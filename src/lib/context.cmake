# Application context (configuration, package information), the embedded start page and the
# default window icon. Included from this folder's CMakeLists.txt.

add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${PROJECT_BINARY_DIR}/tools)
pkg_check_modules(KELMO_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(_kelmo_context_gen ${CMAKE_CURRENT_BINARY_DIR}/context_gen)

# The start page with the service origin written into its script.
configure_file(${PROJECT_SOURCE_DIR}/dist/index.html ${_kelmo_context_gen}/dist/index.html @ONLY)
set_property(GLOBAL PROPERTY KELMO_START_PAGE ${_kelmo_context_gen}/dist/index.html)

add_custom_command(
  OUTPUT ${_kelmo_context_gen}/assets_data.cpp
  COMMAND kelmo-assetpack ${_kelmo_context_gen}/assets_data.cpp
          /icon.png=${PROJECT_SOURCE_DIR}/dist/icon.png
          /index.html=${_kelmo_context_gen}/dist/index.html
  DEPENDS kelmo-assetpack ${PROJECT_SOURCE_DIR}/dist/icon.png ${_kelmo_context_gen}/dist/index.html
  COMMENT "Compressing the start page"
  VERBATIM)

add_custom_command(
  OUTPUT ${_kelmo_context_gen}/window_icon_data.cpp
  COMMAND kelmo-icongen window-icon ${PROJECT_SOURCE_DIR}/icons/32x32.png
          ${_kelmo_context_gen}/window_icon_data.cpp
  DEPENDS kelmo-icongen ${PROJECT_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding the default window icon"
  VERBATIM)

# Asset lookup over the embedded table (and over any other table, for tests).
add_library(kelmo_assets STATIC assets.cpp ${_kelmo_context_gen}/assets_data.cpp)
target_link_libraries(kelmo_assets PRIVATE PkgConfig::KELMO_BROTLIDEC)

add_library(kelmo_window_icon STATIC icon.cpp ${_kelmo_context_gen}/window_icon_data.cpp)

add_library(kelmo_context STATIC context.cpp)
target_link_libraries(kelmo_context
  PUBLIC kelmo_assets kelmo_window_icon kelmo_platform_semver nlohmann_json::nlohmann_json
  PRIVATE kelmo_build_config kelmo_platform_app kelmo_authority)
