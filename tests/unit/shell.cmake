kelmo_unit_test(shell_policy_test SOURCES shell_policy_test.cpp LIBS kelmo_shell_logic)
# Each test of the tray handlers runs in a process of its own (QUITTING is process-wide).
kelmo_unit_test(shell_tray_test SOURCES shell_tray_test.cpp LIBS kelmo_lib)
