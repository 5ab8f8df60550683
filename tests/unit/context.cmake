# Application context, embedded start page and icons.
pkg_check_modules(KELMO_TEST_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
kelmo_unit_test(kelmo_context_test
  SOURCES context_assets_test.cpp context_icons_test.cpp context_config_test.cpp support/context.cpp
  LIBS kelmo_context kelmo_icongen_core kelmo_build_config PkgConfig::KELMO_TEST_BROTLIENC)
# The committed icons and the start page's source are read from the source tree.
target_compile_definitions(kelmo_context_test PRIVATE KELMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The start page's script, run by Node in a page stand-in with a virtual clock.
get_property(_kelmo_start_page GLOBAL PROPERTY KELMO_START_PAGE)
if(NOT _kelmo_start_page)
  message(FATAL_ERROR "the start page's generated path is unknown (src/lib/context.cmake)")
endif()
add_test(NAME ContextStartPage.Script
         COMMAND sh ${KELMO_REQUIRE_TOOLS} node --
                 node --test ${CMAKE_CURRENT_SOURCE_DIR}/context_start_page_test.mjs)
set_tests_properties(ContextStartPage.Script PROPERTIES LABELS unit SKIP_RETURN_CODE 77
  ENVIRONMENT "KELMO_START_PAGE=${_kelmo_start_page};KELMO_ORIGIN=${KELMO_SERVICE_ORIGIN}")
