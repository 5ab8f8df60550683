# The tests' own support: a program missing from PATH fails a test and names it.
add_test(NAME SupportTools.MissingProgramFailsTheTest
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support_tools_test.sh
                 $<TARGET_FILE:facilities_tray_test> ${KELMO_REQUIRE_TOOLS})
set_tests_properties(SupportTools.MissingProgramFailsTheTest PROPERTIES LABELS unit TIMEOUT 120)
